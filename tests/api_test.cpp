// The exported API of a shared library built for a loopback collector.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_collector.h"
#include "gunzip.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_options;
using velmora_test::fake_collector;

// The library has its endpoint compiled in, so the collector has to come to it: these build macros
// name the same host and port that the library connects to.
collector_options at_built_in_endpoint() {
    collector_options o;
    o.address = TEST_COLLECTOR_HOST;
    o.port = TEST_COLLECTOR_PORT;
    return o;
}

// A delivered post returns the size of the collector's reply. at_built_in_endpoint() leaves the
// reply at its default, so a default-built options object gives the expected number.
const std::int32_t ok_size = static_cast<std::int32_t>(collector_options{}.reply.size());

// Lines end in a bare "\n", and forward_line is either empty or a whole line with its own line
// feed. With tp -5 the first line is "POST /zqt.fcgi?tp=-5 HTTP/1.1".
std::string expected_head(std::int32_t tp, const char* forward_line, std::size_t length) {
    return "POST /zqt.fcgi?tp=" + std::to_string(tp) + " HTTP/1.1\nHost: " TEST_COLLECTOR_HOST ":" +
           std::to_string(TEST_COLLECTOR_PORT) + "\n" + forward_line +
           "Content-Type: text/plain\nContent-Length: " + std::to_string(length) + "\n\n";
}

// The body of a request as the fake collector received it.
std::string body_of(const std::string& request) {
    // The first blank line ends the head, so a "\n\n" inside a binary body does no harm. The 4
    // covers that blank line and the two line feeds after the body: 100 bytes before the blank
    // line and a 5-byte body make 109, and 109 - 100 - 4 = 5.
    return request.substr(request.find("\n\n") + 2, request.size() - request.find("\n\n") - 4);
}

TEST(ExportedApi, PostSendsTheRequestToTheBuiltInCollector) {
    fake_collector collector(at_built_in_endpoint());
    // The explicit length keeps the embedded NUL; without it the string would stop after "gz".
    const std::string body("gz\0ip", 5);
    EXPECT_EQ(velmora::post(body.data(), 5, "10.1.2.3", -5), ok_size);
    ASSERT_TRUE(collector.wait_for_requests(1, 2s));
    // Content-Length counts the 5 body bytes only, not the two line feeds that follow them.
    EXPECT_EQ(collector.requests()[0],
              expected_head(-5, "Vlm-Forward-Ip: 10.1.2.3\n", 5) + body + "\n\n");
}

TEST(ExportedApi, PostEventDeliversTheCompressedPayload) {
    fake_collector collector(at_built_in_endpoint());
    velmora::property_map event{{"appKey", "k"},     {"firstPartyCookie", "c"}, {"eventType", "click"},
                                {"currentUrl", "/home"}, {"color", "red"},      {"m_size", "2"}};
    velmora reporter(event);
    EXPECT_EQ(reporter.post_event(nullptr, 3), ok_size);
    ASSERT_TRUE(collector.wait_for_requests(1, 2s));
    const std::string request = collector.requests()[0];
    const std::string body = body_of(request);
    EXPECT_EQ(request.substr(0, request.find("\n\n") + 2), expected_head(3, "", body.size()));
    auto payload = velmora_test::gunzip_single_member(body);
    ASSERT_TRUE(payload.has_value());
    // Known names travel as short codes, and a code without a value is still sent empty, as "c="
    // is here.
    EXPECT_EQ(payload->substr(0, 27), "a=k&b=c&c=&e=click&f=/home&");
    // Names without a code follow the coded fields: "color" gains the prefix "a_", while "m_size"
    // goes out unchanged.
    EXPECT_EQ(payload->substr(payload->size() - 29), "&cl=&cm=&a_color=red&m_size=2");

    // The caller's map is untouched; the object's is consumed, and a second
    // post sends nothing.
    EXPECT_EQ(event.size(), 6u);
    EXPECT_EQ(reporter.properties, (velmora::property_map{{"color", "red"}, {"m_size", "2"}}));
    EXPECT_EQ(reporter.post_event(nullptr, 3), 0);
    EXPECT_EQ(collector.connections_accepted(), 1u);
}

TEST(ExportedApi, NothingIsSentWithoutTheRequiredFields) {
    fake_collector collector(at_built_in_endpoint());
    // The third event shows that a required field that is present but empty counts as missing.
    const velmora::property_map events[] = {
        {},
        {{"appKey", "k"}, {"eventType", "click"}},
        {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", ""}},
    };
    for (const auto& e : events) {
        velmora reporter(e);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reporter.post_event("1.2.3.4.5", 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    velmora empty({});
    EXPECT_EQ(empty.post_event(nullptr, 1), 0);
    EXPECT_TRUE(empty.properties.empty());
    // Counting connections rather than requests also catches one that was opened and closed
    // without sending.
    EXPECT_EQ(collector.connections_accepted(), 0u);
}

TEST(ExportedApi, DeliveryFailureIsMinusOneWithAMessage) {
    // No collector listens at the built-in endpoint.
    velmora reporter({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}});
    testing::internal::CaptureStderr();
    // -1 means that delivery was tried and failed, unlike the 0 of an event with nothing to send.
    EXPECT_EQ(reporter.post_event(nullptr, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connect Error:Connection refused\n");
}

TEST(ExportedApi, ThreadsWithTheirOwnReportersPostConcurrently) {
    fake_collector collector(at_built_in_endpoint());
    constexpr int threads = 16;
    constexpr int events_each = 25;
    std::atomic<int> wrong_results{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong_results] {
            for (int i = 0; i < events_each; ++i) {
                // Posting consumes the object's properties, so each event needs a reporter of its
                // own.
                velmora reporter({{"appKey", "k"},
                                  {"firstPartyCookie", "c"},
                                  {"eventType", "view"},
                                  {"id", std::to_string(t) + "-" + std::to_string(i)}});
                if (reporter.post_event(nullptr, t) != ok_size) ++wrong_results;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong_results.load(), 0);
    ASSERT_TRUE(collector.wait_for_requests(threads * events_each, 5s));

    // Requests arrive in any order, so the ids "0-0" to "15-24" are gathered in a set. A lost,
    // repeated or mixed-up event would leave fewer than 16 * 25 = 400.
    std::set<std::string> ids;
    for (const auto& request : collector.requests()) {
        auto payload = velmora_test::gunzip_single_member(body_of(request));
        ASSERT_TRUE(payload.has_value());
        auto at = payload->find("&a_id=");
        ASSERT_NE(at, std::string::npos);
        // The 6 skips "&a_id=". Taking the rest of the payload works because "id" is the only
        // property without a code and so comes last.
        ids.insert(payload->substr(at + 6));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * events_each));
}

TEST(ExportedApi, ExampleProgramReportsTheWorkedExample) {
    fake_collector collector(at_built_in_endpoint());
    // Standard error is merged in, so the exact comparison below also fails on an unexpected
    // diagnostic.
    FILE* out = ::popen(EXAMPLE_PROGRAM " 2>&1", "r");
    ASSERT_NE(out, nullptr);
    std::string printed;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out)) printed += buf;
    int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
    EXPECT_EQ(printed, "event delivered, the collector answered with " + std::to_string(ok_size) + " bytes\n");
    ASSERT_TRUE(collector.wait_for_requests(1, 2s));
    const std::string request = collector.requests()[0];
    EXPECT_NE(request.find("\nVlm-Forward-Ip: 203.0.113.7\n"), std::string::npos);
    auto payload = velmora_test::gunzip_single_member(body_of(request));
    ASSERT_TRUE(payload.has_value());
    // The 57 characters stop inside the code after "g=", which leaves the fields from there on
    // unchecked until the tail.
    EXPECT_EQ(payload->substr(0, 57), "a=demo-app-key&b=5f0c2a9e-visitor&c=&e=click&f=/home&g=&i");
    EXPECT_EQ(payload->substr(payload->size() - 29), "&cl=&cm=&a_color=red&m_size=2");
}

}  // namespace
