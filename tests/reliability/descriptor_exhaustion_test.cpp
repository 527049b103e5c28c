// Descriptor exhaustion: in a child whose descriptor table is full, post_to
// cannot create its socket; it must say so and return, not crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_collector.h"
#include "fault_support.h"

namespace {

using steady = std::chrono::steady_clock;

// Exit codes of the child besides 0 (post_to returned -1).
constexpr int child_setup_failed = 10;
constexpr int child_wrong_result = 11;

// Runs in the forked child: stderr goes to the parent's pipe, the soft
// descriptor limit drops to 64 and every free descriptor below it is taken.
[[noreturn]] void post_without_descriptors(int err_fd, const velmora_detail::endpoint& to) {
    if (::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(child_setup_failed);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(child_setup_failed);
    lim.rlim_cur = lim.rlim_max < 64 ? lim.rlim_max : 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(child_setup_failed);
    int taken = 0;
    while (taken < 64 && ::dup(STDERR_FILENO) >= 0) ++taken;
    if (errno != EMFILE) ::_exit(child_setup_failed);

    std::int32_t r = velmora_detail::post_to(to, velmora_detail::step_limit, "b", 1, nullptr, 1);
    ::_exit(r == -1 ? 0 : child_wrong_result);
}

TEST(DescriptorExhaustion, SocketErrorWithTheSystemText) {
    velmora_test::closed_port port;  // refused at once should a socket appear after all
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) post_without_descriptors(out[1], port.endpoint());
    ::close(out[1]);

    // Read the child's stderr to its end, bounded in time.
    std::string text;
    const auto deadline = steady::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) break;
        char chunk[512];
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (steady::now() >= deadline) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << ", stderr \"" << text << "\"";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "stderr \"" << text << "\"";
    EXPECT_EQ(text, std::string("Socket  Error:") + std::strerror(EMFILE) + "\n");
}

}  // namespace
