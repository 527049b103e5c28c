// The dispatcher over TLS at shutdown: the cancel descriptor ends the
// connect, the handshake, the send and the reply wait alike, and a cancelled exchange is
// no delivery failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dispatch/dispatcher.h"
#include "tls_server.h"
#include "tls_support.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::tls_mode;
using steady = std::chrono::steady_clock;

long long ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(TlsDispatchShutdown, EndsEveryWaitAndIsNoDeliveryFailure) {
    const velmora_test::credential id = velmora_test::server_credential(velmora_test::test_ca());
    const struct {
        const char* name;
        bool full_queue;   // a connect that neither succeeds nor fails
        tls_mode mode;
        std::size_t blob;  // a property this long: the request outgrows the socket buffers
    } rows[] = {
        {"connect", true, tls_mode::reply, 0},
        {"handshake", false, tls_mode::stall_handshake, 0},
        {"send", false, tls_mode::deaf, 12 << 20},
        {"reply", false, tls_mode::silent, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        velmora_test::tls_server_options so;
        so.identity = &id;
        so.mode = row.mode;
        velmora_test::tls_server server(so);
        velmora_test::full_listener full;
        ASSERT_TRUE(full.queue_full());
        velmora_dispatcher::options o;
        o.workers = 1;
        o.retry_first = 5s;
        o.retry_max = 5s;
        o.queue_bytes = std::size_t{1} << 30;
        velmora::property_map e = {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}};
        if (row.blob != 0) {
            // Little to compress: a byte sequence of a simple generator in 62 letters.
            std::string blob(row.blob, 'a');
            std::uint32_t x = 7;
            for (auto& ch : blob) {
                x = x * 1664525u + 1013904223u;
                ch = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(x >> 8) % 62];
            }
            e["blob"] = std::move(blob);
        }
        testing::internal::CaptureStderr();
        auto d = velmora_dispatcher_access::start(row.full_queue ? full.endpoint() : server.endpoint(), o);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->submit(std::move(e), nullptr, 1), velmora_dispatcher::accepted);
        for (int i = 0; i < 2000 && ((!row.full_queue && server.connections_accepted() < 1) ||
                                     d->stats().in_flight < 1);
             ++i)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);  // well into the wait
        ASSERT_EQ(d->stats().in_flight, 1u);
        auto t0 = steady::now();
        d->shutdown(100ms);
        auto took = steady::now() - t0;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(ms(took), 2000);  // limit + 50 ms by contract; the step limit is 10 s
        auto s = d->stats();
        EXPECT_EQ(s.in_flight, 0u);
        EXPECT_EQ(s.pending, 1u);
        EXPECT_EQ(s.retried, 0u);
        // Not "delivery failing": only what a memory-only shutdown leaves.
        EXPECT_EQ(err, "velmora_dispatcher: shutdown left 1 event undelivered (memory only)\n");
    }
}

}  // namespace
