// fork() with exchanges in flight: the child keeps none of the dispatcher's
// descriptors, so the parent's connections end with the parent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dispatch/dispatcher.h"
#include "dispatch/resolver.h"
#include "fake_dns.h"
#include "spool_support.h"
#include "switch_collector.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];  // as long as the name
};

// Descriptors of this process by kind: sockets connected to `peer_port`
// (the dispatcher's side of its exchanges), epoll instances and eventfds.
// No allocation, so that a forked child may call it.
struct fd_census {
    int to_collector = 0, epolls = 0, eventfds = 0;
};
fd_census count_fds(std::uint16_t peer_port) {
    fd_census out;
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {-1, -1, -1};
    alignas(8) char buf[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
        long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto* e = reinterpret_cast<linux_dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            int fd = std::atoi(e->d_name);
            if (fd == dir) continue;
            char link[64] = {};
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            if (::readlink(path, link, sizeof link - 1) <= 0) continue;
            if (std::strcmp(link, "anon_inode:[eventpoll]") == 0) ++out.epolls;
            if (std::strcmp(link, "anon_inode:[eventfd]") == 0) ++out.eventfds;
            if (std::strncmp(link, "socket:", 7) == 0) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
                    ntohs(peer.sin_port) == peer_port)
                    ++out.to_collector;
            }
        }
    }
    ::close(dir);
    return out;
}

// 300 exchanges wait on a silent collector when the process forks: the
// child closes every socket, epoll instance and eventfd of the dispatcher
// (and frees nothing), and still says why it is stopped.
// Reached by its address, and by a name (the resolver's thread, its
// eventfd and channel too).
class Fork : public testing::TestWithParam<bool> {};

TEST_P(Fork, TheChildClosesTheDispatchersDescriptors) {
    const bool by_name = GetParam();
    velmora_test::fake_dns dns;
    dns.set("fork.velmora.test", {"127.0.0.1"});
    velmora_detail::resolver_servers_for_tests(dns.server());
    switch_collector c;
    velmora_detail::endpoint to = c.endpoint();
    if (by_name) to.host = "fork.velmora.test";
    // The test's own (the DNS server's eventfd): what the child may keep.
    const fd_census own = count_fds(c.endpoint().port);
    dispatcher::options o;
    o.workers = 3;
    o.max_in_flight = 300;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    auto d = velmora_dispatcher_access::start(to, o);
    velmora_detail::resolver_servers_for_tests("");
    ASSERT_NE(d, nullptr);
    // Successful rounds first, so that slow start opens the window to 300.
    c.set(collector_mode::answer);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(d->submit({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "e"}}, nullptr, 1),
                  dispatcher::accepted);
    ASSERT_TRUE(d->flush(20s));
    c.set(collector_mode::silent);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(d->submit({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "e"}}, nullptr, 1),
                  dispatcher::accepted);
    for (int i = 0; i < 2000 && c.held() < 300; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.held(), 300u);
    const fd_census before = count_fds(c.endpoint().port);
    EXPECT_EQ(before.to_collector, 300);
    EXPECT_GE(before.epolls, own.epolls + 3);
    EXPECT_GE(before.eventfds, own.eventfds + (by_name ? 5 : 4));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        const fd_census left = count_fds(c.endpoint().port);
        const bool stopped = d->submit({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "e"}}, nullptr,
                                       1) == dispatcher::stopped;
        char line[96];
        int n = std::snprintf(line, sizeof line, "%d %d %d %d\n", left.to_collector, left.epolls, left.eventfds,
                              stopped ? 1 : 0);
        ssize_t ignored = ::write(out[1], line, static_cast<std::size_t>(n));
        (void)ignored;
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    const std::string said = velmora_test::read_pipe(out[0], 64, 20s);
    ::close(out[0]);
    const int status = velmora_test::wait_child(pid, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "0 " + std::to_string(own.epolls) + " " + std::to_string(own.eventfds) + " 1\n");
    // The parent carries on: its exchanges are still under way.
    EXPECT_EQ(count_fds(c.endpoint().port).to_collector, 300);
    d->shutdown(50ms);
}

INSTANTIATE_TEST_SUITE_P(Collector, Fork, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "by_name" : "by_address"; });

}  // namespace
