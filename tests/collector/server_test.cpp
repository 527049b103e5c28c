/*
 * Posts events through the library's own build, gzip and post path to a collector running in the
 * same process, and checks both ends: the value the library call returns and what the collector
 * decoded, refused or closed. report() makes the post, and a success returns the size of the
 * collector's 200 reply. expect_decoded() compares a recorded event with the map that was sent.
 * Cases that need unfinished or malformed requests write raw bytes through client instead. Events
 * and rejections belong to one running_collector, so tests share no recorded state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client.h"
#include "delivery/request.h"
#include "fake_collector.h"
#include "reporting/field_table.h"
#include "reporting/payload.h"
#include "server.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::client;
using velmora_test::running_collector;

using property_map = std::map<std::string, std::string>;

// post_to's result for an accepted event is compared with this string's size, so the two must be
// built from the same status and text.
const std::string ok_reply = velmora_collector::reply_bytes(200, "ok");

// What the library does in post_event, against the in-process collector.
std::int32_t report(std::uint16_t port, property_map properties, const char* forward_ip, std::int32_t tp) {
    // The map arrives by value, so whatever build_payload does to it, the caller's copy stays fit
    // for comparing with the decoded event. A payload that cannot be built gives 0, which fails
    // both the exact size checks and the "> 0" checks.
    std::string payload;
    if (!velmora_detail::build_payload(properties, payload)) return 0;
    // gzip works on payload itself, and the length it returns, not payload.size(), is what gets
    // posted.
    std::int32_t length = velmora::gzip(payload);
    return velmora_detail::post_to({"127.0.0.1", port}, 5000ms, payload.data(), length, forward_ip, tp);
}

// The key under which a custom property arrives. A name that starts with one of the four prefixes
// is kept, so "m_size" stays as it is; others get "a_", so "color" becomes "a_color" and "e_x"
// becomes "a_e_x", because "e_" is not one of the prefixes.
std::string sent_key(const std::string& name) {
    for (const char* prefix : {"a_", "d_", "m_", "ea_"})
        if (name.rfind(prefix, 0) == 0) return name;
    return "a_" + name;
}

// The decoded event holds exactly what the application put in its map.
void expect_decoded(const velmora_collector::event& e, const property_map& sent, const char* forward_ip,
                    std::int32_t tp) {
    EXPECT_EQ(e.tp, tp);
    if (forward_ip != nullptr && std::string(forward_ip).size() > 6)
        EXPECT_EQ(e.forward_ip, forward_ip);
    else
        EXPECT_FALSE(e.forward_ip);
    // Starts as everything sent; the loop erases each standard name, so what remains must have
    // arrived as custom properties.
    property_map custom = sent;
    // Every standard field is present in a decoded event, even one the application did not set;
    // that one is expected as an empty string below.
    ASSERT_EQ(e.standard.size(), velmora_detail::field_count);
    for (const auto& f : velmora_detail::fields) {
        std::string name(f.name);
        auto it = sent.find(name);
        const std::string* got = e.standard_value(name);
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, it == sent.end() ? "" : it->second) << name;
        custom.erase(name);
    }
    // Comparing the counts first catches a custom property nobody sent, so the loop has to look in
    // one direction only.
    ASSERT_EQ(e.custom.size(), custom.size());
    for (const auto& [name, value] : custom) {
        const std::string* got = e.custom_value(sent_key(name));
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, value) << name;
    }
}

TEST(LibraryToCollector, DecodedFieldsEqualWhatWasSent) {
    property_map every_field;
    // Each value is made from the field's own code, for example "v-a" for appKey, so values that
    // land in the wrong field show up.
    for (const auto& f : velmora_detail::fields) every_field[std::string(f.name)] = "v-" + std::string(f.code);
    every_field["a_x"] = "1";
    every_field["d_y"] = "";
    every_field["m_z"] = "3";
    every_field["ea_w"] = "4";
    // Neither this name nor "e_x" has a known prefix, so both test the added "a_". The empty "d_y"
    // above tests that an empty custom value still arrives.
    every_field["Zeta"] = "5";
    every_field["e_x"] = "6";

    const struct {
        const char* name;
        property_map properties;
        const char* forward_ip;
        std::int32_t tp;
    } cases[] = {
        {"worked example",
         {{"appKey", "demo-app-key"}, {"firstPartyCookie", "5f0c2a9e-visitor"}, {"eventType", "click"},
          {"currentUrl", "/home"}, {"color", "red"}, {"m_size", "2"}},
         "203.0.113.7", 1},
        {"every field, every prefix", every_field, nullptr, -5},
        {"text that needs escaping",
         {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "view"}, {"ua", "Mozilla/5.0 (X11; \"Linux\")"},
          {"currentUrl", "/s?q=a=b"}, {"userCity", "Zürich"}, {"a_tab", "\t\x1b"}},
         "1.2.3", INT32_MAX},
    };
    // One collector takes all the cases. They are posted one after another, so its events are in
    // the order of the table and can be matched by index.
    running_collector collector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report(collector.port(), c.properties, c.forward_ip, c.tp), static_cast<std::int32_t>(ok_reply.size()));
    }
    auto events = collector.events();
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_decoded(events[i], cases[i].properties, cases[i].forward_ip, cases[i].tp);
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(events[i].problems.empty()) << events[i].problems.front();
    }
    EXPECT_TRUE(collector.rejections().empty());
}

TEST(LibraryToCollector, AnAmpersandInAValueIsReportedAsASmuggledField) {
    running_collector collector;
    // "g" is the key of onlineTimes, which the library also sends by itself. The unescaped "&"
    // ends currentUrl at "/x" and starts a second "g", hence the problem that counts it 2 times.
    property_map p{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"currentUrl", "/x&g=evil"}};
    ASSERT_GT(report(collector.port(), p, nullptr, 1), 0);
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].standard_value("currentUrl"), "/x");
    EXPECT_EQ(*events[0].standard_value("onlineTimes"), "evil");
    ASSERT_EQ(events[0].problems.size(), 1u);
    EXPECT_NE(events[0].problems[0].find("key \"g\" sent 2 times"), std::string::npos);
    EXPECT_NE(events[0].problems[0].find("can smuggle a field"), std::string::npos);
}

// For tests in which the content of the event does not matter, just that it is accepted.
const property_map minimal{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}};

TEST(Server, SlowClientsDoNotHoldUpTheRest) {
    running_collector collector;
    std::vector<std::unique_ptr<client>> stalled;
    for (int i = 0; i < 100; ++i) {
        stalled.push_back(std::make_unique<client>(collector.port()));
        // The head breaks off inside a header name, so the collector has to keep each of these
        // connections open, waiting for more.
        stalled.back()->send("POST /zqt.fcgi?tp=1 HTTP/1.1\nHo");
    }
    std::vector<std::thread> reporters;
    // Sized before the threads start: each thread writes its own element and nothing reallocates,
    // so no lock is needed until join().
    std::vector<std::int32_t> results(16);
    for (std::size_t i = 0; i < results.size(); ++i)
        reporters.emplace_back([&, i] { results[i] = report(collector.port(), minimal, nullptr, static_cast<int>(i)); });
    for (auto& t : reporters) t.join();
    for (auto r : results) EXPECT_EQ(r, static_cast<std::int32_t>(ok_reply.size()));
    EXPECT_EQ(collector.events().size(), results.size());
    stalled.clear();  // they close mid-head: refused as malformed
    EXPECT_TRUE(collector.wait_for_rejections(100));
    EXPECT_EQ(collector.rejections()[0].reason, "connection closed before the end of the head");
}

// Far clients hold a connection each for about a round trip: by default the
// collector holds many more than the few hundred a test machine's clients
// open here, and answers the last one at once.
TEST(Server, HoldsHundredsOfConnectionsAtOnce) {
    // 5,000 events/s from 200 ms away hold 1,000 connections at once.
    EXPECT_GE(velmora_collector::server_options{}.max_connections, 1000u);
    auto options = running_collector::options();
    options.read_timeout = 60s;  // the stalled ones stay held throughout
    running_collector collector(options);
    std::vector<std::unique_ptr<client>> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.push_back(std::make_unique<client>(collector.port()));
        stalled.back()->send("POST /zqt.fcgi?tp=1 HTTP/1.1\nHo");
    }
    // The 300 held connections never complete a request, so this result can only come from serving
    // a further one beside them.
    EXPECT_EQ(report(collector.port(), minimal, nullptr, 7), static_cast<std::int32_t>(ok_reply.size()));
    EXPECT_EQ(collector.events().size(), 1u);
    stalled.clear();
}

TEST(Server, AConnectionPastItsReadDeadlineGets408) {
    auto options = running_collector::options();
    options.read_timeout = 300ms;
    running_collector collector(options);
    client slow(collector.port());
    // Ten body bytes are announced and five sent. The deadline covers the whole request, so a
    // complete head does not stop it from expiring.
    slow.send("POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Length: 10\n\n12345");
    EXPECT_EQ(slow.read_all(), velmora_collector::reply_bytes(408, "no complete request within 300 ms"));
    // The client can have read the reply before the rejection is recorded, so the test waits for
    // it.
    ASSERT_TRUE(collector.wait_for_rejections(1));
    EXPECT_EQ(collector.rejections()[0].status, 408);
}

TEST(Server, RefusalsAreOneReplyWithTheReasonThenClose) {
    running_collector collector;
    const std::string good_head = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Type: text/plain\n";
    // The rows stop at different stages: the request line, the declared length before any body
    // byte arrives, a head that never ends, the decompression, and a body that breaks off.
    const struct {
        const char* name;
        std::string bytes;
        int status;
        std::string reason;
        bool half_close = false;  // the client shuts its sending side after the bytes
    } cases[] = {
        {"malformed head", "GET / HTTP/1.1\nHost: x\n\n", 400, "method GET, expected POST"},
        {"body announced too large, not sent", good_head + "Content-Length: 50000000\n\n", 413,
         "Content-Length 50000000 is larger than the limit of 1048576 bytes"},
        {"head too large", good_head + "X: " + std::string(20000, 'x'), 413,
         "head larger than the limit of 8192 bytes"},
        {"body not gzip", good_head + "Content-Length: 3\n\nabc\n\n", 400,
         "not a valid gzip stream: incorrect header check"},
        {"half-closed mid-body", good_head + "Content-Length: 9\n\nabc", 400,
         "connection closed after 3 of 9 body bytes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client cl(collector.port());
        cl.send(c.bytes);
        // Ends the sending side only, so the reply can still be read. Without it the collector
        // would go on waiting for the 6 missing bytes instead of seeing the end.
        if (c.half_close) cl.shutdown_write();
        // Comparing everything up to the end of the connection also shows that nothing follows the
        // one reply.
        EXPECT_EQ(cl.read_all(), velmora_collector::reply_bytes(c.status, c.reason));
    }
    ASSERT_TRUE(collector.wait_for_rejections(std::size(cases)));
    // Each client read its reply to the end before the next one connected, so the rejections are
    // expected in table order.
    auto refused = collector.rejections();
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(refused[i].status, cases[i].status);
        EXPECT_EQ(refused[i].reason, cases[i].reason);
        EXPECT_EQ(refused[i].peer.rfind("127.0.0.1:", 0), 0u) << refused[i].peer;
    }
    EXPECT_TRUE(collector.events().empty());
}

TEST(Server, AProbeThatSendsNothingIsClosedQuietly) {
    running_collector collector;
    { client probe(collector.port()); }
    ASSERT_GT(report(collector.port(), minimal, nullptr, 1), 0);  // the loop has seen the probe by now
    collector.stop();
    EXPECT_TRUE(collector.rejections().empty());
}

TEST(Server, StopsAfterCountEventsAndTellsWaitingClients) {
    auto options = running_collector::options();
    options.count = 2;
    running_collector collector(options);
    client waiting(collector.port());
    // Connected before the two posts and left with an unfinished head, so it is still waiting when
    // the count of 2 is reached.
    waiting.send("POST /zqt.fcgi?tp=1 HTTP/1.1\n");
    EXPECT_GT(report(collector.port(), minimal, nullptr, 1), 0);
    EXPECT_GT(report(collector.port(), minimal, nullptr, 2), 0);
    EXPECT_EQ(collector.join(), 2u);  // returns on its own
    EXPECT_EQ(waiting.read_all(), velmora_collector::reply_bytes(503, "the collector is stopping"));
}

TEST(Server, StopClosesEveryConnectionAndDescriptor) {
    // Taken before the collector exists. The block below ends the lifetime of both the clients and
    // the collector, so the count afterwards must be the same again.
    const std::size_t before = velmora_test::open_descriptors();
    {
        running_collector collector;
        std::vector<std::unique_ptr<client>> open;
        for (int i = 0; i < 5; ++i) {
            open.push_back(std::make_unique<client>(collector.port()));
            open.back()->send("POST /zqt.fcgi?tp=1 HTTP/1.1\n");
        }
        ASSERT_GT(report(collector.port(), minimal, nullptr, 1), 0);  // all five are accepted by now
        EXPECT_EQ(collector.stop(), 1u);
        // Unlike the stop at the event count, which answers 503, an explicit stop() sends waiting
        // clients nothing.
        for (auto& c : open) EXPECT_EQ(c->read_all(), "");  // closed without a reply
    }
    EXPECT_EQ(velmora_test::open_descriptors(), before);
}

TEST(Server, StopBeforeRunMakesRunReturnAtOnce) {
    auto options = running_collector::options();
    velmora_collector::server s(options, nullptr);
    // The stop has to be remembered: if run() started afresh, it would wait here for events that
    // do not come.
    s.stop();
    EXPECT_EQ(s.run(), 0u);
}

TEST(Server, AnAddressInUseOrInvalidIsAClearError) {
    running_collector first;
    auto options = running_collector::options();
    options.port = first.port();
    try {
        // The constructor itself must throw, which shows that the port is taken there and not
        // later in run().
        velmora_collector::server second(options, nullptr);
        FAIL() << "bound a port already in use";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
    }
    // The port is still the one in use, so invalid_argument also shows that the address is
    // rejected before any attempt to bind.
    options.address = "256.1.1.1";
    try {
        velmora_collector::server bad(options, nullptr);
        FAIL() << "accepted an invalid address";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
}

}  // namespace
