#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "delivery/request.h"
#include "fake_collector.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::post_to;
using velmora_detail::request_bytes;
using velmora_detail::request_head;
using velmora_test::behaviour;
using velmora_test::collector_options;
using velmora_test::fake_collector;

constexpr auto short_limit = 2000ms;
// The fake collector's default reply.
const std::int32_t ok_size = static_cast<std::int32_t>(collector_options{}.reply.size());

struct post_result {
    std::int32_t result;
    std::string stderr_text;
};

post_result post_capturing(const velmora_detail::endpoint& to, std::chrono::milliseconds limit,
                           const std::string& body, const char* forward_ip, std::int32_t tp) {
    testing::internal::CaptureStderr();
    std::int32_t r = post_to(to, limit, body.data(), static_cast<std::int32_t>(body.size()), forward_ip, tp);
    return {r, testing::internal::GetCapturedStderr()};
}

collector_options replying(std::string reply) {
    collector_options o;
    o.reply = std::move(reply);
    return o;
}

TEST(Post, SendsTheExactRequestAndReturnsTheReplySize) {
    fake_collector collector;
    const auto to = collector.endpoint();
    const struct {
        const char* forward_ip;
        std::int32_t tp;
        std::string body;
    } cases[] = {
        {nullptr, 1, "payload"},
        {"", 2, "payload"},
        {"1.2.3", 3, "x"},
        {"1.2.3.", 4, "x"},       // six characters: no header line
        {"1.2.3.4", 5, "x"},      // seven: the header line is there
        {"198.51.100.23", -5, ""},
        {nullptr, 0, std::string("\x1f\x8b\0\0z\0", 6)},
        {nullptr, 6, std::string(300000, '\0')},  // larger than one socket buffer
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto r = post_capturing(to, short_limit, c.body, c.forward_ip, c.tp);
        EXPECT_EQ(r.result, ok_size);
        EXPECT_EQ(r.stderr_text, "");
        ASSERT_TRUE(collector.wait_for_requests(++n, 2s));
        request_head h{&to, c.forward_ip, c.tp, static_cast<std::int32_t>(c.body.size())};
        EXPECT_EQ(collector.requests().back(), request_bytes(h, c.body.data()));
    }
}

TEST(Post, ReadsOnceAtMostLengthPlus1024Bytes) {
    fake_collector collector(replying(std::string(64 * 1024, 'r')));
    auto r = post_capturing(collector.endpoint(), short_limit, std::string(10, 'b'), nullptr, 1);
    EXPECT_GT(r.result, 0);
    EXPECT_LE(r.result, 10 + 1024);
    EXPECT_EQ(r.stderr_text, "");
}

TEST(Post, ReplyTrickleCountsWhatTheOneReadGot) {
    collector_options o = replying("HTTP/1.1 200 OK\n\nok");
    o.mode = behaviour::reply_byte_by_byte;
    fake_collector collector(o);
    auto r = post_capturing(collector.endpoint(), short_limit, "b", nullptr, 1);
    EXPECT_GE(r.result, 1);
    EXPECT_LE(r.result, 19);
}

TEST(Post, LongForwardIpEnlargesTheBuffer) {
    fake_collector collector;
    const auto to = collector.endpoint();
    std::string forward(5000, '7');
    auto r = post_capturing(to, short_limit, "b", forward.c_str(), 9);
    EXPECT_EQ(r.result, ok_size);
    ASSERT_TRUE(collector.wait_for_requests(1, 2s));
    request_head h{&to, forward.c_str(), 9, 1};
    EXPECT_EQ(collector.requests().back(), request_bytes(h, "b"));
}

TEST(Post, ClosedWithoutReplyIsZero) {
    collector_options o;
    o.mode = behaviour::close_without_reply;
    fake_collector collector(o);
    auto r = post_capturing(collector.endpoint(), short_limit, "b", nullptr, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.stderr_text, "");
}

TEST(Post, InvalidArgumentsAreRefusedBeforeAnyNetworkActivity) {
    fake_collector collector;
    const auto to = collector.endpoint();
    const std::size_t fds = velmora_test::open_descriptors();
    const struct {
        const char* name;
        const char* body;
        std::int32_t length;
        const char* forward_ip;
    } cases[] = {
        {"negative length", "b", -1, nullptr},
        {"null body", nullptr, 5, nullptr},
        {"CR LF in forward_ip", "b", 1, "1.2.3.4\r\nX-Injected: yes"},
        {"NUL-free control byte", "b", 1, "1.2.3.4\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(post_to(to, short_limit, c.body, c.length, c.forward_ip, 1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Send Error:Invalid argument\n");
    }
    EXPECT_EQ(collector.connections_accepted(), 0u);
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
    // A null body is fine when there is nothing to send.
    EXPECT_EQ(post_to(to, short_limit, nullptr, 0, nullptr, 1), ok_size);
    EXPECT_EQ(collector.connections_accepted(), 1u);
    // A control byte in a forwarded address too short to be sent is no error:
    // the header is left out.  A TAB inside one that is sent goes through.
    EXPECT_EQ(post_to(to, short_limit, "b", 1, "1\n", 1), ok_size);
    EXPECT_EQ(post_to(to, short_limit, "b", 1, "1.2.3.4,\t5.6.7.8", 1), ok_size);
    ASSERT_TRUE(collector.wait_for_requests(3, std::chrono::seconds(5)));
    EXPECT_EQ(collector.requests()[1].find("Vlm-Forward-Ip"), std::string::npos);
    EXPECT_NE(collector.requests()[2].find("\nVlm-Forward-Ip: 1.2.3.4,\t5.6.7.8\n"), std::string::npos);
}

TEST(Post, UnresolvableHost) {
    const std::size_t fds = velmora_test::open_descriptors();
    // A label longer than DNS allows: refused by the resolver without a query.
    const std::string host = std::string(64, 'x') + ".invalid";
    velmora_detail::endpoint nowhere{host.c_str(), 80};
    auto r = post_capturing(nowhere, short_limit, "b", nullptr, 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.stderr_text.rfind("Gethostname error, ", 0), 0u) << r.stderr_text;
    EXPECT_GT(r.stderr_text.size(), 20u);
    EXPECT_EQ(r.stderr_text.back(), '\n');
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

TEST(Post, RefusedConnection) {
    velmora_test::closed_port nobody_listens;
    const std::size_t fds = velmora_test::open_descriptors();
    auto r = post_capturing(nobody_listens.endpoint(), short_limit, "b", nullptr, 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.stderr_text, "Connect Error:Connection refused\n");
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

TEST(Post, SilentCollectorTimesOutAfterTheFullWait) {
    const std::size_t fds = velmora_test::open_descriptors();
    post_result r;
    std::chrono::steady_clock::duration waited;
    {
        collector_options o;
        o.mode = behaviour::silent;
        fake_collector collector(o);
        auto start = std::chrono::steady_clock::now();
        r = post_capturing(collector.endpoint(), velmora_detail::step_limit, "b", nullptr, 1);
        waited = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.stderr_text, "Receive Error:Connection timed out\n");
    // The bound itself, not a speed goal: the call did wait for the reply.
    EXPECT_GE(waited, velmora_detail::step_limit);
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

TEST(Post, ResetWhileSendingALargeBodyIsAFailureNotASignal) {
    collector_options o;
    o.mode = behaviour::reset_while_reading;
    o.reset_after = 1000;
    fake_collector collector(o);
    const std::size_t fds = velmora_test::open_descriptors();
    auto r = post_capturing(collector.endpoint(), short_limit, std::string(64 << 20, 'z'), nullptr, 1);
    EXPECT_EQ(r.result, -1);
    // Usually the write fails; if the kernel took the whole body first, the read does.
    if (!r.stderr_text.empty()) {
        EXPECT_EQ(r.stderr_text.rfind("Send Error:", 0), 0u) << r.stderr_text;
    }
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

TEST(Post, ABodyLargerThanTheSocketBuffersArrivesWhole) {
    // Many partial sends: each must continue where the last one stopped.
    std::string body(32 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    fake_collector collector;
    auto r = post_capturing(collector.endpoint(), velmora_detail::step_limit, body, nullptr, 3);
    ASSERT_EQ(r.result, ok_size) << r.stderr_text;
    ASSERT_TRUE(collector.wait_for_requests(1, 10s));
    auto to = collector.endpoint();
    request_head h{&to, nullptr, 3, static_cast<std::int32_t>(body.size())};
    EXPECT_TRUE(collector.requests()[0] == request_bytes(h, body.data()));
}

TEST(Post, TheSendLimitBoundsTheWholeBodyNotEachWait) {
    // A collector that takes 64 MB/s at most: the 64 MiB body cannot leave
    // within the limit, though every single wait for room is short (with a
    // limit per wait, the body would leave and the reply wait time out).
    collector_options o;
    o.mode = behaviour::slow_reader;
    fake_collector collector(o);
    auto start = std::chrono::steady_clock::now();
    auto r = post_capturing(collector.endpoint(), 500ms, std::string(64 << 20, 's'), nullptr, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.stderr_text, "Send Error:Connection timed out\n");
    // The bound itself (500 ms), with room for a slow machine.
    EXPECT_LT(took, velmora_test::within(500ms, 4500ms));
}

TEST(Post, ALimitAlreadyPastTimesOutAtOnce) {
    collector_options o;
    o.mode = behaviour::silent;
    fake_collector collector(o);
    for (auto limit : {0ms, -1000ms}) {
        auto r = post_capturing(collector.endpoint(), limit, "b", nullptr, 1);
        EXPECT_EQ(r.result, -1);
        // Whichever step the deadline caught, it timed out.
        EXPECT_NE(r.stderr_text.find("Error:Connection timed out\n"), std::string::npos) << r.stderr_text;
    }
}

TEST(Post, RepliedConnectionLeavesNoTimeWait) {
    // After the reply the client resets its side; the collector must still have
    // the whole request.
    collector_options o;
    o.mode = behaviour::reply_keep_open;
    fake_collector collector(o);
    const auto to = collector.endpoint();
    for (int i = 0; i < 20; ++i) {
        std::string body(1000 + static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i));
        ASSERT_EQ(post_to(to, short_limit, body.data(), static_cast<std::int32_t>(body.size()), nullptr, i), ok_size);
        ASSERT_TRUE(collector.wait_for_requests(static_cast<std::size_t>(i) + 1, 2s));
        request_head h{&to, nullptr, i, static_cast<std::int32_t>(body.size())};
        EXPECT_EQ(collector.requests().back(), request_bytes(h, body.data()));
    }
}

}  // namespace
