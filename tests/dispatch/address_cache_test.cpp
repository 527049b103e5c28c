// The dispatcher's addresses of its collector: every address of a name (the
// first refusing), IPv6, the first lookup still under way at submit, a
// failed re-lookup, numeric hosts, a moved collector found again, and a DNS
// server that never answers at shutdown.  Names are answered by a fake DNS
// server on loopback (the resolver's internal hook points it there), or, for
// the shutdown case, by the system's configuration inside a network
// namespace this test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dispatch/dispatcher.h"
#include "dispatch/resolver.h"
#include "fake_collector.h"
#include "fake_dns.h"
#include "switch_collector.h"
#include "time_scale.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::fake_collector;
using velmora_test::fake_dns;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

velmora_test::collector_options on(const char* address, std::uint16_t port = 0) {
    velmora_test::collector_options o;
    o.address = address;
    o.port = port;
    return o;
}

// A port bound on `address` (not listening): connections there are refused.
struct refusing_port {
    refusing_port(const char* address, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << address;
    }
    ~refusing_port() { ::close(fd); }
    int fd = -1;
};

// The fake DNS server answers every dispatcher the test starts.
class NameLookup : public testing::Test {
protected:
    void SetUp() override { velmora_detail::resolver_servers_for_tests(dns.server()); }
    void TearDown() override { velmora_detail::resolver_servers_for_tests(""); }
    fake_dns dns;
};

TEST_F(NameLookup, TheFirstAddressRefusingTheNextTakesTheEvents) {
    fake_collector working(on("127.0.0.3"));
    refusing_port refusing("127.0.0.2", working.port());
    dns.set("two.velmora.test", {"127.0.0.2", "127.0.0.3"});
    dispatcher::options o;
    o.workers = 2;
    o.max_in_flight = 64;  // the collector serves one connection at a time
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start({"two.velmora.test", working.port()}, o);
    ASSERT_NE(d, nullptr);
    const auto t0 = steady::now();
    constexpr int n = 2000;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(working.wait_for_requests(1, 5s));
    const auto first = steady::now() - t0;
    EXPECT_TRUE(d->flush(20s));
    auto s = d->stats();
    d->shutdown(100ms);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LE(first, velmora_test::within(1s, 0ms))
        << std::chrono::duration_cast<std::chrono::milliseconds>(first).count()
        << " ms: the first delivery waited for the refusing address";
    EXPECT_GE(s.delivered, n * 999 / 1000) << said;
    EXPECT_EQ(said.find("delivery failing"), std::string::npos)
        << "a refusing address with a working one beside it is no failure of delivery: " << said;
}

TEST_F(NameLookup, AnIPv6CollectorByLiteralAndByName) {
    fake_collector v6(on("::1"));
    dns.set("six.velmora.test", {"::1"});
    for (const char* host : {"::1", "six.velmora.test"}) {
        const auto before = v6.requests().size();
        dispatcher::options o;
        auto d = velmora_dispatcher_access::start({host, v6.port()}, o);
        ASSERT_NE(d, nullptr) << host;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        EXPECT_TRUE(d->flush(5s)) << host;
        EXPECT_EQ(d->stats().delivered, 20u) << host;
        d->shutdown(100ms);
        EXPECT_EQ(v6.requests().size(), before + 20) << host;
        // An address in the Host header goes in brackets.
        const std::string name = host == std::string("::1") ? "[::1]" : host;
        EXPECT_NE(v6.requests().back().find("\nHost: " + name + ":" + std::to_string(v6.port()) + "\n"),
                  std::string::npos)
            << v6.requests().back();
    }
}

TEST_F(NameLookup, AnEventSubmittedDuringTheFirstLookupGoesOnceItEnds) {
    fake_collector c;
    dns.set("slow.velmora.test", {"127.0.0.1"});
    dns.set_delay(300ms);
    dispatcher::options o;
    o.workers = 2;
    auto d = velmora_dispatcher_access::start({"slow.velmora.test", c.port()}, o);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(5s)) << "nothing woke the workers when the lookup ended";
    EXPECT_EQ(d->stats().retried, 0u) << "waiting for the lookup is no attempt";
    d->shutdown(100ms);
}

TEST_F(NameLookup, AFailedReLookupKeepsTheAddressThatWorks) {
    fake_collector c;
    dns.set("flaky.velmora.test", {"127.0.0.1"}, 1);
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start({"flaky.velmora.test", c.port()}, {});
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->submit(event(0), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(d->flush(5s));
    // Every lookup from now on fails; the TTL (1 s) has the dispatcher ask again.
    dns.set_mode(fake_dns::mode::servfail);
    const unsigned asked = dns.questions();
    for (int i = 0; i < 400 && dns.questions() <= asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(dns.questions(), asked) << "no lookup at the TTL";
    std::this_thread::sleep_for(200ms);  // its failure has been taken in
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(2s)) << "the failed lookup dropped the address";
    EXPECT_EQ(d->stats().delivered, 11u);
    d->shutdown(100ms);
    testing::internal::GetCapturedStderr();
}

TEST_F(NameLookup, ANumericHostIsNeverLookedUp) {
    fake_collector v4, v6(on("::1"));
    for (const auto& to : {v4.endpoint(), v6.endpoint()}) {
        const auto before = velmora_detail::resolver_lookups_started();
        auto d = velmora_dispatcher_access::start(to, {});
        ASSERT_NE(d, nullptr) << to.host;
        ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
        EXPECT_TRUE(d->flush(5s)) << to.host;
        d->shutdown(100ms);
        EXPECT_EQ(velmora_detail::resolver_lookups_started(), before) << to.host << " was looked up";
    }
    EXPECT_EQ(dns.questions(), 0u);
}

TEST_F(NameLookup, AConnectFailureOnEveryAddressFindsACollectorThatMoved) {
    switch_collector c;
    fake_collector moved(on("127.0.0.4", c.endpoint().port));
    dns.set("moves.velmora.test", {"127.0.0.1"});
    dispatcher::options o;
    o.workers = 1;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    testing::internal::CaptureStderr();
    const auto before = velmora_detail::resolver_lookups_started();
    auto d = velmora_dispatcher_access::start({"moves.velmora.test", c.endpoint().port}, o);
    ASSERT_NE(d, nullptr);

    // Looked up once, then kept within its TTL: the name leads elsewhere
    // now, and the events still go to the address found first.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(d->flush(5s));
        dns.set("moves.velmora.test", {"127.0.0.4"});
    }
    EXPECT_EQ(velmora_detail::resolver_lookups_started() - before, 1u);
    EXPECT_EQ(c.request_count(), 3u);

    // The collector stops listening: once the connect fails, the name is
    // looked up again and the collector found where it went.
    c.set(collector_mode::refuse);
    ASSERT_EQ(d->submit(event(3), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(5s)) << "the dispatcher kept the address that failed";
    EXPECT_EQ(velmora_detail::resolver_lookups_started() - before, 2u);
    EXPECT_EQ(moved.requests().size(), 1u);
    d->shutdown(100ms);
    testing::internal::GetCapturedStderr();
}

// The shutdown bound against a DNS server that never answers, through the
// system's own resolver configuration: in a child process with a network
// namespace of its own (its loopback, a silent server on 127.0.0.1:53) and
// a mount namespace in which /etc/resolv.conf names that server.  The child
// runs this test again, marked by the environment.
constexpr const char* child_mark = "VELMORA_DNS_NAMESPACE_CHILD";

void bring_loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    ::close(s);
}

// In the forked child: namespaces, the resolver configuration, then this
// test again.  Exit 77: the namespaces cannot be made here.
[[noreturn]] void enter_namespaces_and_rerun(const std::string& conf) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    bring_loopback_up();
    ::setenv(child_mark, "1", 1);
    const char* argv[] = {"address_cache_tests", "--gtest_filter=DnsNeverAnswering.ShutdownKeepsItsBound",
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(78);
}

TEST(DnsNeverAnswering, ShutdownKeepsItsBound) {
    if (std::getenv(child_mark) != nullptr) {
        // Inside the namespaces.
        fake_dns silent(53);
        silent.set_mode(fake_dns::mode::silent);
        dispatcher::options o;
        o.workers = 2;
        auto d = velmora_dispatcher_access::start({"collector.never.test", 80}, o);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
        for (int i = 0; i < 300 && silent.questions() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(silent.questions(), 0u) << "the lookup did not reach the server in resolv.conf";
        const auto t0 = steady::now();
        d->shutdown(2s);
        const auto took = steady::now() - t0;
        EXPECT_LE(took, velmora_test::within(2s, 50ms))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(d->stats().delivered, 0u);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network and a mount namespace";

    char conf[] = "/tmp/velmora-resolv-XXXXXX";
    int fd = ::mkstemp(conf);
    ASSERT_GE(fd, 0);
    const std::string text = "nameserver 127.0.0.1\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) enter_namespaces_and_rerun(conf);
    // Bounded: the child's own bound is about 2 s.
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 3000; ++i) {
        got = ::waitpid(child, &status, WNOHANG);
        if (got != 0 && !(got < 0 && errno == EINTR)) break;
        std::this_thread::sleep_for(10ms);
    }
    if (got == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::unlink(conf);
    ASSERT_NE(got, 0) << "the child did not end within 30 s";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network or mount namespace here (unshare or mount refused)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside the namespaces (its output is above)";
}

}  // namespace
