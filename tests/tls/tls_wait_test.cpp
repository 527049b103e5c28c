// The TLS exchange's waits: interrupted by the application's signals over and
// over they still end at their limit, and the cancel descriptor the
// dispatcher's workers pass ends them at once, the handshake included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ticks.h"
#include "tls_server.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::millisecond_ticks;
using velmora_test::credential;
using velmora_test::tls_mode;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

// Each post passes its loop index as tp, so no two requests are identical and record i can be
// matched to post i. The posts run one after another, so the records are expected in the same
// order.
TEST(TlsWaits, PostsUnderSignalsAreDelivered) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options o;
    o.identity = &id;
    auto server = velmora_test::make_deaf_to_ticks<tls_server>(o);
    const std::string body(256 << 10, 'b');  // large enough that sending waits for the server
    constexpr int posts = 40;
    long during = 0;
    {
        // Scoped to the posts alone: the timer is destroyed before the records are awaited and
        // compared.
        millisecond_ticks timer;
        const long before = millisecond_ticks::count();
        for (int i = 0; i < posts; ++i) {
            auto c = velmora_test::post_within(server->endpoint(), body, velmora_detail::step_limit, nullptr, i);
            ASSERT_EQ(c.result, static_cast<std::int32_t>(o.reply.size())) << "post " << i << ": " << c.stderr_text;
        }
        during = millisecond_ticks::count() - before;
    }
    // Without at least one tick during the posts, the test would pass without having exercised an
    // interruption.
    EXPECT_GT(during, 0);
    // Fatal on failure, because the loop below indexes one record for each post.
    ASSERT_TRUE(server->wait_for_records(posts, 5s));
    const auto records = server->records();
    for (int i = 0; i < posts; ++i)
        ASSERT_EQ(records[static_cast<std::size_t>(i)].request,
                  velmora_test::expected_request(server->endpoint(), nullptr, i, body))
            << "post " << i;
}

// A wait that restarted its full limit after each interruption would overrun the upper bound, and
// one that gave up on an interruption would miss the lower one.
TEST(TlsWaits, InterruptedHandshakeStillEndsAtItsLimit) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options o;
    o.identity = &id;
    o.mode = tls_mode::stall_handshake;
    auto server = velmora_test::make_deaf_to_ticks<tls_server>(o);
    constexpr auto limit = 500ms;
    velmora_test::tls_call c{};
    long during = 0;
    {
        millisecond_ticks timer;
        const long before = millisecond_ticks::count();
        c = velmora_test::post_within(server->endpoint(), "b", limit);
        during = millisecond_ticks::count() - before;
    }
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.stderr_text, std::string("TLS Error:") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_GE(c.elapsed, limit);
    EXPECT_LE(c.elapsed, limit + 1s);
    // A tick each millisecond would give about 500 over this limit; asking for more than 100
    // leaves room for a busy machine.
    EXPECT_GT(during, 100);  // interrupted again and again, not once
}

// exchange() with a cancel descriptor made readable 100 ms into a wait.
velmora_detail::exchange_outcome cancelled_exchange(const velmora_detail::endpoint& to,
                                                    std::chrono::steady_clock::duration& elapsed) {
    // The counter starts at 0, so the descriptor is not readable until the canceller adds 1.
    int wake = ::eventfd(0, EFD_CLOEXEC);
    velmora_detail::exchange_options xo;
    xo.cancel_fd = wake;
    std::thread canceller([wake] {
        std::this_thread::sleep_for(100ms);
        std::uint64_t one = 1;
        // An eventfd write takes exactly eight bytes, hence the 64-bit value.
        if (::write(wake, &one, sizeof one) != sizeof one) std::abort();
    });
    auto start = std::chrono::steady_clock::now();
    auto o = velmora_detail::exchange(to, velmora_detail::step_limit, "b", 1, nullptr, 1, xo);
    elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the close, since the thread still uses the descriptor: if the exchange
    // returned early, the write could otherwise hit a closed or reused number.
    canceller.join();
    ::close(wake);
    return o;
}

// One mode holds the client in the handshake, the other in the wait for a reply, so both waits
// meet the same cancel.
TEST(TlsWaits, TheCancelDescriptorEndsEveryWait) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    for (tls_mode mode : {tls_mode::stall_handshake, tls_mode::silent}) {
        tls_server_options o;
        o.identity = &id;
        o.mode = mode;
        tls_server server(o);
        std::chrono::steady_clock::duration elapsed{};
        auto out = cancelled_exchange(server.endpoint(), elapsed);
        EXPECT_EQ(out.failed, velmora_detail::failed_step::cancelled)
            << (mode == tls_mode::silent ? "reply wait: " : "handshake: ") << velmora_detail::describe(out);
        EXPECT_EQ(out.result, -1);
        // The cancel comes at about 100 ms; the rest is slack for a slow machine.
        EXPECT_LT(elapsed, 2s);
    }
}

}  // namespace
