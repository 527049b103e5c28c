// Session resumption: a fresh connection per event resumes with a ticket
// from an earlier one, never for another name, and never in a forked child.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tls_server.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::credential;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

// A successful post returns the size of the reply, so success is recognised by comparing with the
// length of the server's default reply. A test that changes the reply cannot use this value.
const std::int32_t ok_size = static_cast<std::int32_t>(tls_server_options{}.reply.size());

// Makes one blocking post on a connection of its own and returns the result. Each call therefore
// adds one handshake to the server's records, in call order when the calls are sequential.
std::int32_t post_quietly(const velmora_detail::endpoint& to, const std::string& body) {
    return velmora_detail::post_to(to, velmora_detail::step_limit, body.data(),
                                   static_cast<std::int32_t>(body.size()), nullptr, 1);
}

std::size_t resumed_count(const std::vector<velmora_test::tls_record>& records) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.resumed ? 1 : 0;
    return n;
}

class Resumption : public testing::TestWithParam<int> {};

// The posts run one after another, so each has ended and left its ticket before the next looks for
// one. That is why every later handshake can be required to resume, unlike in the concurrent test.
TEST_P(Resumption, EveryHandshakeAfterTheFirstResumes) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options o;
    o.identity = &id;
    o.max_version = GetParam();
    tls_server server(o);
    constexpr int events = 30;
    for (int i = 0; i < events; ++i) ASSERT_EQ(post_quietly(server.endpoint(), "body"), ok_size) << "event " << i;
    ASSERT_TRUE(server.wait_for_records(events, 5s));
    const auto records = server.records();
    EXPECT_FALSE(records[0].resumed);
    for (int i = 1; i < events; ++i) EXPECT_TRUE(records[static_cast<std::size_t>(i)].resumed) << "event " << i;
}

// Both versions are run because tickets arrive differently: TLS 1.2 sends them within the
// handshake, TLS 1.3 after it, where a client that stops reading too early would miss them.
INSTANTIATE_TEST_SUITE_P(Versions, Resumption, testing::Values(0, TLS1_2_VERSION),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(p.param == 0 ? "Tls1_3" : "Tls1_2");
                         });

TEST(Resumption, ConcurrentPostsShareThePool) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options o;
    o.identity = &id;
    tls_server server(o);
    // 4 × 25 gives 100 posts. Each thread may find the pool empty once, so at least 100 - 4 = 96
    // of them must have resumed.
    constexpr int threads = 4, per_thread = 25;
    std::atomic<int> delivered{0};
    std::vector<std::thread> posting;
    for (int t = 0; t < threads; ++t)
        posting.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                if (post_quietly(server.endpoint(), "body") == ok_size) delivered.fetch_add(1);
        });
    // Joining first makes the count final and ends the threads' use of the server and the counter
    // they captured by reference.
    for (auto& t : posting) t.join();
    EXPECT_EQ(delivered.load(), threads * per_thread);
    ASSERT_TRUE(server.wait_for_records(threads * per_thread, 5s));
    // At most one full handshake per thread that found the pool empty.
    EXPECT_GE(resumed_count(server.records()), static_cast<std::size_t>(threads * per_thread - threads));
}

// A resumed handshake skips the certificate: a ticket from a connection to
// one name must never stand in for verifying another.
TEST(Resumption, ATicketIsNeverOfferedForAnotherName) {
    // The certificate covers the address alone. A connection to "localhost" has to fail if the
    // name is checked, and would succeed if the ticket were wrongly reused.
    const credential id = velmora_test::server_credential(velmora_test::test_ca(), "IP:127.0.0.1");
    tls_server_options o;
    o.identity = &id;
    tls_server server(o);
    ASSERT_EQ(post_quietly(server.endpoint("127.0.0.1"), "body"), ok_size);
    // Same server and same port as the post before, so the name is the one thing that can keep the
    // pooled ticket from being offered.
    auto c = velmora_test::post_within(server.endpoint("localhost"), "body", velmora_detail::step_limit);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.stderr_text, "TLS Error:certificate verify failed: hostname mismatch\n");
    ASSERT_EQ(post_quietly(server.endpoint("127.0.0.1"), "body"), ok_size);
    ASSERT_TRUE(server.wait_for_records(3, 5s));
    const auto records = server.records();
    EXPECT_FALSE(records[1].handshake_done);
    EXPECT_TRUE(records[2].resumed);

    // Nor for the same name on another port.
    tls_server other(o);
    ASSERT_EQ(post_quietly(other.endpoint("127.0.0.1"), "body"), ok_size);
    ASSERT_TRUE(other.wait_for_records(1, 5s));
    EXPECT_FALSE(other.records()[0].resumed);
}

// The second post proves, through records[1], that the pool holds a usable ticket at the time of
// the fork. Waiting for the child before the last post fixes the record order: two from the
// parent, one from the child, one from the parent.
TEST(Resumption, AForkedChildStartsWithoutTickets) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options o;
    o.identity = &id;
    tls_server server(o);
    ASSERT_EQ(post_quietly(server.endpoint(), "body"), ok_size);
    ASSERT_EQ(post_quietly(server.endpoint(), "body"), ok_size);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit() skips the destructors and exit handlers copied from the parent. fork() copies only
    // the calling thread, so the child's request is answered by the server thread in the parent.
    if (child == 0) _exit(post_quietly(server.endpoint(), "body") == ok_size ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's own tickets must survive the fork: this one has to resume although the child's
    // did not.
    ASSERT_EQ(post_quietly(server.endpoint(), "body"), ok_size);

    ASSERT_TRUE(server.wait_for_records(4, 5s));
    const auto records = server.records();
    EXPECT_TRUE(records[1].resumed);
    EXPECT_FALSE(records[2].resumed) << "the child resumed with its parent's ticket";
    EXPECT_TRUE(records[3].resumed);
}

}  // namespace
