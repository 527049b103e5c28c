// The collector's page side: the ring and its replay by tables, then the
// stream, the routes and the viewers against the in-process server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "delivery/request.h"
#include "fake_collector.h"
#include "reporting/payload.h"
#include "server.h"
#include "ui.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using velmora_collector::event_ring;
using velmora_test::running_collector;
using velmora_test::steady;

using property_map = std::map<std::string, std::string>;

// The base of most events here; tests that need a large or awkward value copy it and add to the
// copy.
const property_map minimal{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}};

// Returns post_to's result, or 0 when the payload cannot be built, so callers check for "> 0". The
// map is taken by value, which leaves the caller's map as it was and lets a sender thread reuse
// one map.
std::int32_t report(std::uint16_t port, property_map properties, std::int32_t tp) {
    std::string payload;
    if (!velmora_detail::build_payload(properties, payload)) return 0;
    std::int32_t length = velmora::gzip(payload);
    return velmora_detail::post_to({"127.0.0.1", port}, 5000ms, payload.data(), length, nullptr, tp);
}

// A frame as a short label: the event's id, "reset", "missed:K", "heartbeat".
std::string label(const std::string& f) {
    // Takes what stands between "id: " and the line's end: for "id: 12\ndata: ..." the newline is
    // at 6, so 2 characters from position 4 give "12".
    if (f.rfind("id: ", 0) == 0) return f.substr(4, f.find('\n') - 4);
    if (f == "event: reset\ndata: {}\n\n") return "reset";
    // The prefix is 30 characters long, so the number starts at 30 and ends before the first
    // closing brace.
    if (f.rfind("event: missed\ndata: {\"missed\":", 0) == 0) return "missed:" + f.substr(30, f.find('}') - 30);
    if (f == ": heartbeat\n\n") return "heartbeat";
    // An unknown frame keeps its text behind a "?", so it matches no expected label and can be
    // read in the failure message.
    return "?" + f;
}

std::vector<std::string> labels(const std::vector<velmora_collector::frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(label(*f));
    return out;
}

// Both ends are included: ids(1, 3) is "1", "2", "3". A start beyond the end gives an empty list.
std::vector<std::string> ids(std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> out;
    for (auto i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Lets the tables below write a notice followed by a run of ids as one expression. The left list
// is a copy, so appending to it changes no operand.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With 8 events added, the ring of 5 holds 4 to 8. A viewer that last saw 1 has lost 2 and 3,
// hence "missed:2"; one that last saw 3 has lost none. After steps {8, 0, 9} the clear removed 1
// to 8, and of 9 to 17 the ring holds 13 to 17, so 9 to 12 are counted as "missed:4".
TEST(EventRing, ReplaysEverythingAfterTheViewersLastIdAndSaysWhatItCannot) {
    // steps: n > 0 adds n events, 0 clears; the ring holds 5 events.
    const struct {
        const char* name;
        std::vector<int> steps;
        // No value means that the viewer sent no id and gets a plain replay. An empty string is an
        // id that cannot be read, and gets a reset first.
        std::optional<std::string> last_event_id;
        // A reset comes before a gap notice, since the viewer must forget its old events before it
        // counts missing ones. The gap is then counted from the clear, not from the viewer's old
        // id.
        std::vector<std::string> expected;
    } cases[] = {
        {"a new viewer gets every event held", {3}, std::nullopt, ids(1, 3)},
        {"after an id", {3}, "2", ids(3, 3)},
        {"after the newest: nothing", {3}, "3", {}},
        {"id 0: everything", {3}, "0", ids(1, 3)},
        {"nothing yet", {}, std::nullopt, {}},
        {"within what is held", {8}, "5", ids(6, 8)},
        {"just before what is held: no gap", {8}, "3", ids(4, 8)},
        {"older than what is held: the gap is counted", {8}, "1", std::vector<std::string>{"missed:2"} + ids(4, 8)},
        {"an id of another run, beyond the newest", {8}, "9", std::vector<std::string>{"reset"} + ids(4, 8)},
        {"not a number", {3}, "abc", std::vector<std::string>{"reset"} + ids(1, 3)},
        {"a sign", {3}, "-1", std::vector<std::string>{"reset"} + ids(1, 3)},
        {"a leading zero", {3}, "01", std::vector<std::string>{"reset"} + ids(1, 3)},
        {"empty", {3}, "", std::vector<std::string>{"reset"} + ids(1, 3)},
        {"beyond 64 bits", {3}, "99999999999999999999", std::vector<std::string>{"reset"} + ids(1, 3)},
        {"cleared: numbering goes on", {8, 0, 2}, "8", ids(9, 10)},
        {"cleared since the viewer's id: it is told to forget", {8, 0, 2}, "6",
         std::vector<std::string>{"reset"} + ids(9, 10)},
        {"cleared, then more than the ring", {8, 0, 9}, "8", std::vector<std::string>{"missed:4"} + ids(13, 17)},
        {"cleared since, then more than the ring", {8, 0, 9}, "2",
         std::vector<std::string>{"reset", "missed:4"} + ids(13, 17)},
        {"cleared and empty", {4, 0}, "4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte limit of 1 MiB is far above what these tiny events need, so the count of 5
        // alone decides what is dropped.
        event_ring ring(5, 1 << 20);
        for (int step : c.steps) {
            // A step of 0 adds nothing afterwards, because the loop below then runs zero times.
            if (step == 0) ring.clear();
            for (int i = 0; i < step; ++i) ring.add("{}");
        }
        EXPECT_EQ(labels(ring.replay(c.last_event_id)), c.expected);
    }
}

TEST(EventRing, IsBoundedByCountAndBytesAndServesItsEventsAsAJsonArray) {
    const std::string big(1000, 'x');
    const struct {
        const char* name;
        // json_size is the exact length of each event's JSON. In the "bytes" row ten events of
        // 1000 bytes fit into 10240 and eleven do not, so of 100 added the ring keeps 91 to 100.
        std::size_t max_events, max_bytes, add, json_size;
        std::size_t held, first;  // events held, and the first one's number
    } cases[] = {
        {"count", 1000, 1 << 30, 1500, 30, 1000, 501},
        {"bytes", 1000, 10 * 1024, 100, 1000, 10, 91},
        {"the newest is held, however large", 1000, 100, 3, 1000, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        event_ring ring(c.max_events, c.max_bytes);
        for (std::size_t i = 1; i <= c.add; ++i) {
            std::string json = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
            // Fills the object to exactly json_size bytes, the 2 being the closing quote and
            // brace. For event 1 the text so far has 14 characters, so a size of 30 takes 14 times
            // 'x'. The subtraction is unsigned: json_size must be at least the opening text plus
            // 2, or it wraps.
            json += std::string(c.json_size - json.size() - 2, 'x') + "\"}";
            auto f = ring.add(json);
            // add() hands back the finished frame, the same text that replay() gives to viewers.
            EXPECT_EQ(*f, "id: " + std::to_string(i) + "\ndata: " + json + "\n\n");
        }
        EXPECT_EQ(ring.size(), c.held);
        // The byte limit gives way when a single event is larger than it: 1000 bytes of JSON stay
        // in a ring limited to 100, so the newest event can be served at all.
        EXPECT_TRUE(ring.bytes() <= c.max_bytes || ring.size() == 1) << ring.bytes();
        auto array = nlohmann::json::parse(*ring.json_array());
        ASSERT_EQ(array.size(), c.held);
        EXPECT_EQ(array.front()["n"], c.first);
        EXPECT_EQ(array.back()["n"], c.add);
    }
    // An empty ring still gives valid JSON, so a reader needs no special case for it.
    EXPECT_EQ(*event_ring(5, 100).json_array(), "[]\n");
}

TEST(EventRing, RendersItsJsonArrayOncePerStateAndKeepsItOnlyWhileItIsHeld) {
    event_ring ring(5, 1 << 20);
    ring.add("{\"n\":1}");
    auto first = ring.json_array();
    // Compares the pointers, not the text, so equality means that no second copy was made.
    EXPECT_EQ(ring.json_array(), first);  // the same bytes, shared
    EXPECT_EQ(ring.renderings(), 1u);
    ring.add("{\"n\":2}");
    // Adding an event has made the earlier rendering out of date, so this call must produce a new
    // one.
    auto second = ring.json_array();
    EXPECT_EQ(*second, "[{\"n\":1},{\"n\":2}]\n");
    EXPECT_EQ(*first, "[{\"n\":1}]\n");  // a reply still sending it is not changed
    EXPECT_EQ(ring.json_array(), second);
    ring.clear();
    auto cleared = ring.json_array();
    EXPECT_EQ(*cleared, "[]\n");
    EXPECT_EQ(ring.json_array(), cleared);
    // Six calls saw three states, one event, two events and cleared, so three renderings were
    // made.
    EXPECT_EQ(ring.renderings(), 3u);
    // A weak pointer watches the rendering without holding it, so it expires once nobody else
    // does. The resets below give up the test's own references; had the ring kept one, the last
    // check would fail.
    std::weak_ptr<const std::string> last = cleared;
    first.reset();
    second.reset();
    cleared.reset();
    EXPECT_TRUE(last.expired());  // the ring does not keep it
}

TEST(HostCheck, OnlyTheNamesOfThePagesAddressPass) {
    const velmora_collector::listen_address loopback{"127.0.0.1", 8081}, any{"0.0.0.0", 8081},
        lan{"192.0.2.5", 80};
    const struct {
        const velmora_collector::listen_address* page;
        const char* host;
        bool allowed;
    } cases[] = {
        {&loopback, "127.0.0.1:8081", true},
        {&loopback, "localhost:8081", true},
        {&loopback, "LocalHost:8081", true},
        {&loopback, "127.0.0.1:8082", false},
        {&loopback, "127.0.0.1", false},  // port 80
        {&loopback, "127.0.0.2:8081", false},
        {&loopback, "evil.example:8081", false},
        {&loopback, "localhost.:8081", false},
        {&loopback, "127.0.0.1.evil.example:8081", false},
        {&loopback, "[::1]:8081", false},
        {&loopback, "127.0.0.1:08081", false},
        {&loopback, "127.0.0.1:", false},
        {&loopback, "", false},
        {&any, "192.0.2.7:8081", true},
        {&any, "127.0.0.1:8081", true},
        {&any, "localhost:8081", false},
        {&any, "rebound.example:8081", false},
        {&lan, "192.0.2.5", true},
        {&lan, "192.0.2.5:80", true},
        {&lan, "localhost:80", false},
        {&lan, "192.0.2.6", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora_collector::host_names_page(c.host, *c.page), c.allowed)
            << c.host << " for " << c.page->host << ":" << c.page->port;
}

// A raw connection to the page's port.
class page_client {
public:
    // From `source` (a loopback address) when given, else from 127.0.0.1.
    explicit page_client(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
        // The result is not checked here: the steps in between fail on a bad descriptor, and the
        // condition before connect() catches it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect() so that the window stays this small.
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // Binding picks the address the collector will see as the peer. The port stays 0 from the
        // zeroed struct, so the system chooses a free one.
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                throw std::runtime_error("bind failed");
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~page_client() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number twice, perhaps after it
    // was given to another connection.
    page_client(const page_client&) = delete;
    page_client& operator=(const page_client&) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. The result is ignored on purpose, so a failed send shows in what
    // the test then reads.
    void send(const std::string& data) { (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }

    // Reads what comes within `limit` until `done(bytes so far)`; false if it did not.
    template <typename Done>
    bool read_until(Done done, std::chrono::milliseconds limit = velmora_test::scaled(5000ms)) {
        auto deadline = steady::now() + limit;
        // The condition is tested before anything is read, so bytes from an earlier call can
        // satisfy it at once, even after the connection has closed.
        while (!done(bytes_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0 || closed_) return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the time left is worked
            // out again, so interruptions cannot stretch the limit.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed. The loop then tests the condition once more on what has arrived before it
            // gives up.
            if (n <= 0) closed_ = true;
            if (n > 0) bytes_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads at most `max` bytes, waiting at most `limit` for them.
    void read_some(std::size_t max, std::chrono::milliseconds limit) {
        // One recv at most, so a test sets the reading speed through max and its own pauses. A
        // limit of 0 takes what is there without waiting.
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
        std::string buf(max, '\0');
        ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n <= 0) closed_ = true;
        if (n > 0) bytes_.append(buf, 0, static_cast<std::size_t>(n));
    }
    // The condition is never met, so this ends when the connection closes or the time is up;
    // closed() tells which. The result holds everything received since the connection opened, not
    // just this call's bytes.
    std::string read_all(std::chrono::milliseconds limit = 5000ms) {
        read_until([](const std::string&) { return false; }, limit);
        return bytes_;
    }
    bool closed() const { return closed_; }
    const std::string& bytes() const { return bytes_; }

    // The stream's frames after its head and retry, complete ones only.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        std::size_t at = bytes_.find("\r\n\r\n");
        if (at == std::string::npos) return out;
        // Skips the blank line after the head, then cuts at each "\n\n". A frame whose end has not
        // arrived is left out, and appears in a later call because the whole text is scanned again
        // each time.
        for (at += 4;;) {
            std::size_t end = bytes_.find("\n\n", at);
            if (end == std::string::npos) return out;
            if (bytes_.compare(at, end + 2 - at, "retry: 1000\n\n") != 0) out.push_back(bytes_.substr(at, end + 2 - at));
            at = end + 2;
        }
    }
    // The ids of the complete event frames in order of arrival; reset, gap and heartbeat frames
    // are passed over.
    std::vector<std::string> event_ids() const {
        std::vector<std::string> out;
        for (const auto& f : frames())
            if (f.rfind("id: ", 0) == 0) out.push_back(label(f));
        return out;
    }

private:
    int fd_ = -1;
    // Grows with each read and is never trimmed, so the conditions and frames() see the
    // connection's whole history.
    std::string bytes_;
    bool closed_ = false;
};

std::string host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// extra must consist of complete header lines, each with its own "\r\n", such as "Last-Event-ID:
// 8\r\n", because the blank line that ends the head follows it directly.
std::string get(const std::string& target, std::uint16_t port, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host(port) + "\r\n" + extra + "\r\n";
}

// Opens the stream and waits for its head and the first frame.
std::unique_ptr<page_client> open_stream(std::uint16_t port, const std::string& extra = "", int receive_buffer = 0,
                                         const char* source = nullptr) {
    // A refused stream never sends the retry line, so this throws for it. Tests that expect a
    // refusal therefore use page_client directly.
    auto v = std::make_unique<page_client>(port, receive_buffer, source);
    v->send(get("/events", port, extra));
    if (!v->read_until([](const std::string& b) { return b.find("retry: 1000\n\n") != std::string::npos; }))
        throw std::runtime_error("no stream head");
    return v;
}

// Used as the condition for read_until: true once at least n complete events have come, whatever
// other frames lie between them.
bool has_ids(const page_client& v, std::size_t n) { return v.event_ids().size() >= n; }

TEST(PageStream, CarriesEachEventAsThePrintedJsonWithItsIdAndHeartbeats) {
    auto options = running_collector::with_page();
    // Shortened so that a heartbeat falls within the 2 seconds the last check waits.
    options.ui->heartbeat = 200ms;
    running_collector collector(options);
    auto v = open_stream(collector.ui_port());
    EXPECT_EQ(v->bytes(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n");
    property_map with_problem = minimal;
    // The "&" makes the collector note a problem with this event, so the comparison also covers an
    // event whose JSON reports one.
    with_problem["currentUrl"] = "/x&g=evil";
    property_map text = minimal;
    // A raw line break in the JSON would split the data line and break the frame, and \xff is not
    // valid UTF-8. The exact comparison below requires one line of data for this value too.
    text["a_note"] = "line\nbreak \"quoted\" <b>\xff";
    ASSERT_GT(report(collector.port(), minimal, 1), 0);
    ASSERT_GT(report(collector.port(), with_problem, 2), 0);
    ASSERT_GT(report(collector.port(), text, 3), 0);
    ASSERT_TRUE(v->read_until([&](const std::string&) { return has_ids(*v, 3); }));
    auto decoded = collector.events();
    std::vector<std::string> events;
    for (const auto& f : v->frames())
        if (f.rfind("id: ", 0) == 0) events.push_back(f);
    // Stops the test before the loop below indexes events that did not come.
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(events[i], "id: " + std::to_string(i + 1) + "\ndata: " + velmora_collector::render_json(decoded[i]) +
                                 "\n\n");
    // One line of data however the values read, and the heartbeat in between.
    ASSERT_TRUE(v->read_until([](const std::string& b) { return b.find(": heartbeat\n\n") != std::string::npos; }, 2000ms));
}

TEST(PageStream, AReconnectingViewerGetsEveryEventOnceWhileEventsKeepComing) {
    auto options = running_collector::with_page();
    options.ui->viewer_backlog = 64 << 20;  // the replay is under test here, not the drop
    running_collector collector(options);
    const std::size_t total = 1200;
    property_map padded = minimal;
    padded["a_pad"] = std::string(8000, 'x');  // 800 such frames outgrow the socket buffers
    // Written by the sender thread and read by the test's thread while it waits, hence atomic.
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        // Results are not checked in this thread; an event that was not accepted shows up as a gap
        // in the ids compared at the end.
        for (std::size_t i = 1; i <= total; ++i) {
            report(collector.port(), padded, static_cast<std::int32_t>(i));
            sent = i;
            std::this_thread::sleep_for(1ms);  // flowing all through the visits
        }
    });
    std::vector<std::string> seen;
    // Empty until an event has been seen, so the first visit sends no Last-Event-ID and gets what
    // the ring holds.
    std::optional<std::string> last;
    // Connects with the last id seen, reads `reads` events (or to the end) and leaves.
    auto visit = [&](std::size_t reads, int receive_buffer, std::chrono::milliseconds before_reading) {
        auto v = open_stream(collector.ui_port(), last ? "Last-Event-ID: " + *last + "\r\n" : "", receive_buffer);
        std::this_thread::sleep_for(before_reading);
        // The second condition ends a visit near the end of the run, when fewer than reads events
        // are left and the first could not be met.
        v->read_until([&](const std::string&) { return has_ids(*v, reads) || seen.size() + v->event_ids().size() >= total; },
                      5000ms);
        // Takes every complete event, also those beyond reads. A frame cut off by leaving is not
        // counted, so the next visit asks for it again through last.
        for (const auto& f : v->frames()) {
            EXPECT_EQ(f.rfind("id: ", 0), 0u) << "no reset or gap expected: " << f;
            seen.push_back(label(f));
        }
        if (!seen.empty()) last = seen.back();
    };
    // Short visits of 1, 8, 15, 22 and 29 events, each breaking off while the sender goes on.
    for (std::size_t i = 0; i < 5; ++i) visit(1 + i * 7, 0, 0ms);
    // Away for 800 events, then back with a small window and slow to read:
    // its replay is still being written while new events arrive.
    for (int i = 0; i < 1000 && sent < seen.size() + 800; ++i) std::this_thread::sleep_for(10ms);
    // Asks for more than the 800 events that piled up, so the visit runs from the replay into live
    // events. The small window and the 200 ms pause keep the replay unfinished while they arrive.
    visit(900, 16384, 200ms);
    for (std::size_t i = 0; i < 100 && seen.size() < total; ++i) visit(1 + i % 40, 0, 0ms);
    sender.join();
    // Equality with the full list rules out a lost event, a repeated one and a wrong order in one
    // check.
    EXPECT_EQ(seen, ids(1, total));
}

TEST(PageStream, AReplayOfManyWritesGoesOutWithoutWaitingForTheNextEventOrHeartbeat) {
    running_collector collector(running_collector::with_page());  // a heartbeat every 15 s
    property_map padded = minimal;
    padded["a_pad"] = std::string(64 * 1024, 'x');
    for (int i = 1; i <= 64; ++i) ASSERT_GT(report(collector.port(), padded, i), 0);  // 4 MB, 16 writes
    page_client v(collector.ui_port());
    v.send(get("/events", collector.ui_port()));
    EXPECT_TRUE(v.read_until([](const std::string& b) {
        // Searches just the last 256 KiB, enough for a final frame of about 64 KiB, so the growing
        // text is not scanned from the start after each read. The min() keeps the start position
        // from wrapping below zero while less has arrived.
        std::size_t at = b.find("id: 64\n", b.size() - std::min<std::size_t>(b.size(), 256 * 1024));
        return at != std::string::npos && b.find("\n\n", at) != std::string::npos;
    }));
    EXPECT_EQ(v.event_ids(), ids(1, 64));
}

TEST(PageRoutes, ServeThePageTheRingAndResetAndTellViewers) {
    auto options = running_collector::with_page();
    // Eight events go into a ring of 5, so the page should serve 4 to 8, not 1 to 5.
    options.ui->ring_events = 5;
    running_collector collector(options);
    const auto port = collector.ui_port();
    for (int i = 1; i <= 8; ++i) ASSERT_GT(report(collector.port(), minimal, i), 0);

    page_client page(port);
    page.send(get("/", port));
    std::string reply = page.read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
    EXPECT_NE(reply.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
    // The page carries the table of field codes and names in its own script, so it needs no
    // request to learn them.
    EXPECT_NE(reply.find("const FIELDS = [[\"a\",\"appKey\"],[\"b\",\"firstPartyCookie\"]"), std::string::npos);
    // Self-contained: it loads nothing from anywhere.
    EXPECT_EQ(reply.find("http:"), std::string::npos);
    EXPECT_EQ(reply.find("https:"), std::string::npos);
    EXPECT_EQ(reply.find("src="), std::string::npos);

    page_client ring(port);
    ring.send(get("/events.json", port));
    reply = ring.read_all();
    auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_EQ(body.size(), 5u);
    auto decoded = collector.events();
    // The collector's own list keeps all eight events, so the ring's first entry, event 4, stands
    // at index 3.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(body[i], nlohmann::json::parse(velmora_collector::render_json(decoded[i + 3])));

    // Id 8 is the newest, so nothing is replayed and the first frame this viewer gets must come
    // from the reset.
    auto viewer = open_stream(port, "Last-Event-ID: 8\r\n");
    page_client reset(port);
    // The Origin equals the page's own address, as a browser would send it from the page itself.
    reset.send("POST /reset HTTP/1.1\r\nHost: " + host(port) + "\r\nOrigin: http://" + host(port) +
               "\r\nContent-Length: 0\r\n\r\n");
    reply = reset.read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"cleared\":5}\n");
    ASSERT_GT(report(collector.port(), minimal, 9), 0);
    ASSERT_TRUE(viewer->read_until([&](const std::string&) { return has_ids(*viewer, 1); }));
    // The viewer is told to forget before the new event arrives, and numbering goes on at 9
    // instead of starting over at 1.
    EXPECT_EQ(viewer->frames(), (std::vector<std::string>{"event: reset\ndata: {}\n\n",
                                                           "id: 9\ndata: " + velmora_collector::render_json(collector.events()[8]) + "\n\n"}));
    page_client after(port);
    after.send(get("/events.json", port));
    reply = after.read_all();
    EXPECT_EQ(nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).size(), 1u);
}

TEST(PageRoutes, ReadersOfTheRingThatDoNotReadShareOneRendering) {
    auto options = running_collector::with_page();
    options.linger_timeout = 60s;  // the whole time a reply may take: the readers below take their time
    running_collector collector(options);
    const auto port = collector.ui_port();
    property_map padded = minimal;
    padded["a_pad"] = std::string(64 * 1024, 'x');
    // 6.4 MB of JSON, more than a socket takes (about 3 MB): each reply below
    // holds its rendering until the reader reads.
    for (int i = 1; i <= 100; ++i) ASSERT_GT(report(collector.port(), padded, i), 0);
    // Each reads the head of its reply, then nothing until the end.
    std::vector<std::unique_ptr<page_client>> readers;
    // The readers stay in the vector, so their connections remain open and their replies
    // unfinished while the ring changes.
    for (int i = 0; i < 16; ++i) {
        readers.push_back(std::make_unique<page_client>(port));
        readers.back()->send(get("/events.json", port));
        // Once the head is here the reply has been made, so its content is settled before event
        // 101 is posted.
        ASSERT_TRUE(readers.back()->read_until(
            [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    }
    // Sixteen unfinished replies of 6.4 MB share one text; separate copies would take more than
    // 100 MB.
    EXPECT_EQ(collector.server().page_renderings(), 1u);
    ASSERT_GT(report(collector.port(), padded, 101), 0);
    page_client after(port);
    after.send(get("/events.json", port));
    std::string reply = after.read_all();
    EXPECT_EQ(nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).size(), 101u);
    // The new event called for one more rendering, while the first is still being sent to the slow
    // readers.
    EXPECT_EQ(collector.server().page_renderings(), 2u);
    // Each slow reader gets the whole array as it was when it asked.
    std::vector<std::thread> reading;
    // Read in parallel, so their waiting times do not add up. Each thread touches its own client,
    // and the results are looked at after join().
    for (auto& r : readers) reading.emplace_back([&r] { r->read_all(30000ms); });
    for (auto& t : reading) t.join();
    for (auto& r : readers) {
        reply = r->bytes();
        ASSERT_TRUE(r->closed());
        std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
        std::string body = reply.substr(head.size());
        // The declared length must fit the bytes received, which would not hold if the text
        // changed or was released halfway through.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_EQ(nlohmann::json::parse(body).size(), 100u);
    }
}

TEST(PageRoutes, RefuseOtherHostsOriginsMethodsAndPathsWithoutCorsHeaders) {
    running_collector collector(running_collector::with_page());
    const auto port = collector.ui_port();
    const std::string h = host(port);
    // Rows with status 200 show that the limits leave normal use alone, including a reset that has
    // no Origin header. The refused rows cover the Host, the Origin, the method, the path, the
    // syntax and the two size limits.
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string reason;  // the body and the notice, empty for 200
    } cases[] = {
        {"the page by address", get("/", port), 200, ""},
        {"the ring by localhost", "GET /events.json HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
         200, ""},
        {"another name for this address (DNS rebinding)",
         "GET /events.json HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n", 403,
         "Host \"rebound.example:" + std::to_string(port) + "\" does not name this page (" + h + ")"},
        {"the stream, another port", "GET /events HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403,
         "Host \"127.0.0.1:1\" does not name this page (" + h + ")"},
        {"no Host", "GET / HTTP/1.0\r\n\r\n", 400, "no Host header"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: " + h + "\r\nHost: " + h + "\r\n\r\n", 400, "more than one Host header"},
        {"reset from another site's page",
         "POST /reset HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n", 403,
         "a request from another origin, \"http://evil.example\""},
        {"reset without an Origin (curl)", "POST /reset HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 0\r\n\r\n", 200,
         ""},
        {"reset by GET", get("/reset", port), 405, "method GET, expected POST for /reset"},
        {"the stream by POST", "POST /events HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 0\r\n\r\n", 405,
         "method POST, expected GET for /events"},
        {"no such page", get("/favicon.ico", port), 404, "no such page: \"/favicon.ico\""},
        {"not HTTP", "HELLO\r\n\r\n", 400, "malformed request: invalid HTTP method"},
        {"head too large", "GET / HTTP/1.1\r\nHost: " + h + "\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 413,
         "head larger than the limit of 8192 bytes"},
        {"body too large", "POST /reset HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 5000\r\n\r\n", 413,
         "a body larger than the limit of 4096 bytes"},
    };
    // The start of the notice expected for each refusal, in the order they are caused. It stops
    // before the client's port, which the system picks.
    std::vector<std::string> refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page_client cl(port);
        cl.send(c.request);
        std::string reply = cl.read_all();
        std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.substr(0, 200);
        // Without such a header a browser does not let a script from another origin read the
        // reply.
        EXPECT_EQ(head.find("Access-Control"), std::string::npos);
        // A 405 reply must also name the methods that the path does accept.
        if (c.status == 405) {
            EXPECT_NE(head.find("\r\nAllow: "), std::string::npos);
        }
        if (c.status != 200) {
            EXPECT_EQ(reply.substr(head.size()), c.reason + "\n");
            refused.push_back("page: " + std::to_string(c.status) + " to 127.0.0.1:");
        }
    }
    ASSERT_TRUE(collector.wait_for_notices(refused.size()));
    auto notices = collector.notices();
    // An equal count shows that requests answered with 200 leave no notice.
    ASSERT_EQ(notices.size(), refused.size());
    for (std::size_t i = 0; i < notices.size(); ++i) EXPECT_EQ(notices[i].rfind(refused[i], 0), 0u) << notices[i];
}

TEST(PageViewers, OneThatDoesNotReadIsDroppedWithOneLineAndHoldsUpNobody) {
    auto options = running_collector::with_page();
    // About four of the 16 KB frames below, so the limit is reached soon once the stalled viewer's
    // socket is full.
    options.ui->viewer_backlog = 64 * 1024;
    running_collector collector(options);
    auto stalled = open_stream(collector.ui_port(), "", 4096);  // never read from again
    auto reading = open_stream(collector.ui_port());
    property_map large = minimal;
    large["a_pad"] = std::string(16 * 1024, 'x');  // 16 KB a frame, a small request
    std::size_t sent = 0;
    // The stalled viewer's socket buffers fill, then its backlog; a bounded number of events.
    while (sent < 2000 && collector.notices().empty()) {
        ASSERT_GT(report(collector.port(), large, static_cast<std::int32_t>(sent + 1)), 0);
        ++sent;
        // Keeps this viewer up to date after each event; otherwise its own backlog could grow and
        // it might be dropped too.
        reading->read_until([&](const std::string&) { return has_ids(*reading, sent); }, 2000ms);
    }
    ASSERT_TRUE(collector.wait_for_notices(1)) << "not dropped after " << sent << " events";
    // Events posted after the drop show that the stream goes on for the viewer that reads.
    for (int i = 0; i < 20; ++i) ASSERT_GT(report(collector.port(), large, static_cast<std::int32_t>(++sent)), 0);
    ASSERT_TRUE(reading->read_until([&](const std::string&) { return has_ids(*reading, sent); }));
    EXPECT_EQ(reading->event_ids(), ids(1, sent));
    auto notices = collector.notices();
    // One line for the dropped viewer, even though further events followed the drop.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("page viewer 127.0.0.1:", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find(" bytes unread (it reads too slowly, or not at all)"), std::string::npos) << notices[0];
    // Its connection is closed: reading it comes to an end.
    stalled->read_all(10000ms);
    EXPECT_TRUE(stalled->closed());
}

TEST(PageViewers, OneWhoseSocketTakesNothingForTwoHeartbeatsIsDroppedAndSlowOrIdleOnesStay) {
    auto options = running_collector::with_page();
    // Two heartbeats make the 500 ms that the notice is expected to name.
    options.ui->heartbeat = 250ms;
    options.ui->viewer_backlog = 64 << 20;  // the backlog is not what drops it here
    running_collector collector(options);
    const auto port = collector.ui_port();
    property_map padded = minimal;
    padded["a_pad"] = std::string(64 * 1024, 'x');
    for (int i = 1; i <= 128; ++i) ASSERT_GT(report(collector.port(), padded, i), 0);
    // Each is sent the 8 MB replay, more than the sockets take (about 3 MB);
    // the stalled one never reads it, no event follows, and only heartbeats
    // are added to what it has waiting.
    auto stalled = open_stream(port);
    auto slow = open_stream(port);
    // Its id is the newest, so nothing is replayed and it gets heartbeats alone: a viewer with
    // nothing to take must not count as stalled.
    auto idle = open_stream(port, "Last-Event-ID: 128\r\n");
    auto has_last = [](const std::string& b) {  // looks at the end only: 8 MB are read in small steps
        std::size_t at = b.find("id: 128\n", b.size() - std::min<std::size_t>(b.size(), 256 * 1024));
        return at != std::string::npos && b.find("\n\n", at) != std::string::npos;
    };
    // The count bounds the loop should the stream stall, and the loop also ends if the viewer is
    // dropped by mistake; the checks below then fail.
    for (int i = 0; i < 20000 && !has_last(slow->bytes()) && !slow->closed(); ++i) {
        slow->read_some(16 * 1024, 100ms);  // at most 3 MB/s: 8 MB take several heartbeats
        // Takes the waiting heartbeats without delaying the slow viewer's turn.
        idle->read_some(8192, 0ms);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(slow->event_ids(), ids(1, 128));
    ASSERT_TRUE(collector.wait_for_notices(1));
    auto notices = collector.notices();
    ASSERT_EQ(notices.size(), 1u) << notices[1];
    EXPECT_EQ(notices[0].rfind("page viewer 127.0.0.1:", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find(" dropped: it took nothing for 500 ms (two heartbeats) with "), std::string::npos)
        << notices[0];
    stalled->read_all(10000ms);
    EXPECT_TRUE(stalled->closed());
    // The others stay, and get what follows.
    ASSERT_GT(report(collector.port(), minimal, 129), 0);
    for (auto* v : {slow.get(), idle.get()}) {
        // has_ids() comes first because back() must not be called on an empty list. The slow
        // viewer already has 128 ids, so it is the last id that shows the new event came.
        EXPECT_TRUE(
            v->read_until([&](const std::string&) { return has_ids(*v, 1) && v->event_ids().back() == "129"; }));
        EXPECT_FALSE(v->closed());
    }
    EXPECT_NE(idle->bytes().find(": heartbeat\n\n"), std::string::npos);
}

TEST(PageViewers, StreamsThatNeverReadCannotLockThePageOut) {
    running_collector collector(running_collector::with_page());  // 64 connections, 8 streams an address
    const auto port = collector.ui_port();
    ASSERT_GT(report(collector.port(), minimal, 1), 0);
    std::vector<std::unique_ptr<page_client>> streams, refused;
    // Of the 64 requests 8 are accepted and 56 refused. Both kinds are kept in vectors, so the
    // test itself closes none of the connections.
    for (int i = 0; i < 64; ++i) {
        auto v = std::make_unique<page_client>(port);
        v->send(get("/events", port));
        ASSERT_TRUE(v->read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
        (v->bytes().rfind("HTTP/1.1 200 ", 0) == 0 ? streams : refused).push_back(std::move(v));
    }
    // None of them reads again, yet the page is answered (within read_all's limit).
    page_client page(port);
    page.send(get("/", port));
    EXPECT_EQ(page.read_all().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(streams.size(), 8u);
    ASSERT_EQ(refused.size(), 56u);
    std::string reply = refused[0]->read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4),
              "127.0.0.1 has 8 event streams open, the most one address may have\n");
    // The cap is per address, and a stream that ends frees its place.
    auto other = open_stream(port, "", 0, "127.0.0.2");
    EXPECT_TRUE(other->read_until([&](const std::string&) { return has_ids(*other, 1); }));
    // Destroying the client closes its connection, which is how the collector learns that a place
    // is free.
    streams.pop_back();
    std::unique_ptr<page_client> again;
    // The collector notices the close a little later, so up to 100 tries are made, 20 ms apart,
    // each refused one closing again.
    for (int i = 0; i < 100 && !again; ++i) {  // until the collector has seen that one close
        auto v = std::make_unique<page_client>(port);
        v->send(get("/events", port));
        v->read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        if (v->bytes().rfind("HTTP/1.1 200 ", 0) == 0) again = std::move(v);
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->read_until([&](const std::string&) { return has_ids(*again, 1); }));
    std::size_t refusals = 0;
    for (const auto& n : collector.notices())
        if (n.rfind("page: 429 to 127.0.0.1:", 0) == 0) ++refusals;
    // At least 56, not exactly: each refused try in the loop above may have added a notice.
    EXPECT_GE(refusals, 56u);
}

TEST(PageViewers, StopClosesEveryViewerAndTheListener) {
    // Counted before the block, so a descriptor left open by a viewer, a half-read request or the
    // page's listener shows up in the last check.
    const std::size_t before = velmora_test::open_descriptors();
    {
        running_collector collector(running_collector::with_page());
        auto a = open_stream(collector.ui_port());
        auto b = open_stream(collector.ui_port(), "", 4096);
        // This request has no end to its head, so it is neither a viewer nor answered when stop()
        // comes, and must be closed all the same.
        page_client partial(collector.ui_port());
        partial.send("GET /events HTTP/1.1\r\n");
        ASSERT_GT(report(collector.port(), minimal, 1), 0);
        ASSERT_TRUE(a->read_until([&](const std::string&) { return has_ids(*a, 1); }));
        collector.stop();
        a->read_all();
        EXPECT_TRUE(a->closed());
        partial.read_all();
        EXPECT_TRUE(partial.closed());
    }
    EXPECT_EQ(velmora_test::open_descriptors(), before);
}

// The backlog bounds what a viewer leaves unread of the events that follow
// its connection: a replay larger than the backlog (and than the socket
// takes) is still being written when the next event comes, and the viewer stays.
TEST(PageViewers, AReplayLargerThanTheBacklogDoesNotCountAgainstIt) {
    auto options = running_collector::with_page();
    // The 4 MB replay is about 64 times this limit, so counting it would drop the viewer as soon
    // as event 65 is added.
    options.ui->viewer_backlog = 64 * 1024;
    running_collector collector(options);
    property_map padded = minimal;
    padded["a_pad"] = std::string(64 * 1024, 'x');
    for (int i = 1; i <= 64; ++i) ASSERT_GT(report(collector.port(), padded, i), 0);  // a 4 MB replay
    auto viewer = open_stream(collector.ui_port(), "", 4096);
    std::this_thread::sleep_for(100ms);  // the replay fills the socket; most of it waits
    // Arrives while most of the replay is still waiting, so it must queue behind it: the ids are
    // expected in order from 1 to 65.
    ASSERT_GT(report(collector.port(), minimal, 65), 0);
    EXPECT_TRUE(viewer->read_until([&](const std::string&) { return has_ids(*viewer, 65); },
                                   velmora_test::scaled(10000ms)));
    EXPECT_EQ(viewer->event_ids(), ids(1, 65));
    EXPECT_FALSE(viewer->closed());
    EXPECT_TRUE(collector.notices().empty()) << collector.notices()[0];
}

// The page's body limit is inclusive, whether the length is declared or chunked.
TEST(PageRequests, ABodyOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
    constexpr std::size_t limit = 16;
    // Sends the body as one chunk with its size in hex, so 16 bytes are announced as "10" and 17
    // as "11". The size lines make the request longer than the limit even at 16, so the limit must
    // count body bytes alone.
    auto chunked = [](std::size_t n) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", n);
        return std::string("Transfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + std::string(n, 'b') +
               "\r\n0\r\n\r\n";
    };
    auto declared = [](std::size_t n) {
        return "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
    };
    const struct {
        const char* name;
        std::string rest;  // after the request line and Host
        velmora_collector::parse_status status;
    } cases[] = {
        {"declared, the limit", declared(limit), velmora_collector::parse_status::complete},
        {"declared, one more", declared(limit + 1), velmora_collector::parse_status::too_large},
        {"chunked, the limit", chunked(limit), velmora_collector::parse_status::complete},
        {"chunked, one more", chunked(limit + 1), velmora_collector::parse_status::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the body limit under test; the head limit of 8 KiB is not reached
        // by these short requests.
        velmora_collector::page_request_parser p(8 * 1024, limit);
        const std::string bytes = "POST /reset HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + c.rest;
        // The whole request goes in with one call, so this result must already be final.
        EXPECT_EQ(p.feed(bytes.data(), bytes.size()), c.status) << p.reason();
        // A complete request carries no error status, hence 0; a body that is too large maps to
        // 413.
        EXPECT_EQ(p.http_status(), c.status == velmora_collector::parse_status::too_large ? 413 : 0);
    }
}

}  // namespace
