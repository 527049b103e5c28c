// The dispatcher's workers over TLS: they share the exchange with post(), so
// their events arrive inside TLS, resumed, and a shutdown ends their waits in
// the handshake too.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "gunzip.h"
#include "tls_server.h"
#include "tls_support.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::credential;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

velmora_dispatcher::options two_workers() {
    velmora_dispatcher::options o;
    o.workers = 2;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    return o;
}

TEST(TlsDispatch, WorkersDeliverInsideTlsAndResume) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    tls_server server(so);
    auto d = velmora_dispatcher_access::start(server.endpoint(), two_workers());
    ASSERT_NE(d, nullptr);
    constexpr int events = 20;
    for (int i = 0; i < events; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), velmora_dispatcher::accepted);
    ASSERT_TRUE(d->flush(10s));
    EXPECT_EQ(d->stats().delivered, static_cast<std::uint64_t>(events));
    d->shutdown(1s);

    ASSERT_TRUE(server.wait_for_records(events, 5s));
    std::size_t resumed = 0;
    for (const auto& r : server.records()) {
        resumed += r.resumed ? 1 : 0;
        const std::size_t head_end = r.request.find("\n\n") + 2;
        ASSERT_EQ(r.request.rfind("POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: 127.0.0.1:", 0), 0u);
        auto payload = velmora_test::gunzip_single_member(
            std::string_view(r.request).substr(head_end, r.request.size() - head_end - 2));
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(payload->rfind("a=k&b=c&", 0), 0u);
    }
    // Twenty at once: the first handshake goes alone, later ones resume with
    // the tickets the finished ones brought, and the full handshakes of those
    // that find none are paced (at most doubling with each success): about
    // half resume here; a steady stream resumes nearly all.
    EXPECT_GE(resumed, static_cast<std::size_t>(events / 3));
}

TEST(TlsDispatch, AReplyInManyRecordsIsReadToTheEndOfItsStatusLine) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    so.mode = velmora_test::tls_mode::reply_in_records;
    tls_server server(so);
    auto d = velmora_dispatcher_access::start(server.endpoint(), two_workers());
    ASSERT_NE(d, nullptr);
    constexpr int events = 4;
    for (int i = 0; i < events; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), velmora_dispatcher::accepted);
    ASSERT_TRUE(d->flush(10s));
    auto s = d->stats();
    EXPECT_EQ(s.delivered, static_cast<std::uint64_t>(events));
    EXPECT_EQ(s.retried, 0u);
    d->shutdown(1s);
}

// options.collector over TLS: the certificate is checked against the host
// given there, not against the built-in one.
TEST(TlsDispatch, TheCollectorOptionsHostIsTheNameChecked) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca(), "IP:127.0.0.1");
    tls_server_options so;
    so.identity = &id;
    tls_server server(so);
    const std::string port = std::to_string(server.endpoint().port);
    const struct {
        std::string collector;
        bool delivered;
    } cases[] = {{"127.0.0.1:" + port, true}, {"localhost:" + port, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.collector);
        auto o = two_workers();
        o.collector = c.collector;
        std::vector<std::string> lines;
        std::mutex mu;
        o.diagnostics = [&](std::string_view line) {
            std::lock_guard<std::mutex> lk(mu);
            lines.emplace_back(line);
        };
        auto d = velmora_dispatcher::start(o);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->submit(event(1), nullptr, 1), velmora_dispatcher::accepted);
        EXPECT_EQ(d->flush(c.delivered ? 10s : 1s), c.delivered);
        d->shutdown(0ms);
        EXPECT_EQ(d->stats().delivered, c.delivered ? 1u : 0u);
        std::lock_guard<std::mutex> lk(mu);
        if (!c.delivered) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines[0].find("hostname mismatch"), std::string::npos) << lines[0];
        }
    }
}

TEST(TlsDispatch, ShutdownEndsHandshakesInFlight) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    so.mode = velmora_test::tls_mode::stall_handshake;
    tls_server server(so);
    auto o = two_workers();
    o.retry_first = 5s;
    o.retry_max = 5s;
    auto d = velmora_dispatcher_access::start(server.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), velmora_dispatcher::accepted);
    for (int i = 0; i < 1000 && (server.connections_accepted() < 1 || d->stats().in_flight < 1); ++i)
        std::this_thread::sleep_for(5ms);
    // The first handshake goes alone (there is no ticket to resume yet) and
    // waits in the handshake for up to 10 s.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(d->stats().in_flight, 1u);
    auto start = std::chrono::steady_clock::now();
    d->shutdown(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    auto s = d->stats();
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.delivered, 0u);
}

}  // namespace
