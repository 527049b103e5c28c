// What submit() costs on a spool root with 8 other live processes, side by
// side with spool_dir: the same load in both (8 neighbour processes, each a
// dispatcher submitting 500 events/s, on the root or each on a directory
// of its own; the measured dispatcher's 8 threads at 2,000 events/s each),
// runs alternating A B A B ... so that the machine's drift falls on both.
// The collector refuses (a loopback port bound, not listening): submit()
// is then what the caller pays for building, compressing and storing.
//
// usage: spool_root_bench [--seconds=S (3)] [--pairs=N (3)]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

velmora::property_map event(long long seq) {
    return {{"appKey", "bench"}, {"firstPartyCookie", "c0ffee"}, {"eventType", "pageview"},
            {"url", "https://example.test/some/page?x=1"}, {"seq", std::to_string(seq)}};
}

velmora_dispatcher::options opts(const std::string& root, const std::string& dir) {
    velmora_dispatcher::options o;
    o.workers = 2;
    o.spool_root = root;
    o.spool_dir = dir;
    o.retry_first = 100ms;
    o.retry_max = 1000ms;
    o.spool_bytes = std::uint64_t{1} << 30;
    o.diagnostics = [](std::string_view) {};
    return o;
}

// A neighbour: its own dispatcher, 500 events/s, until killed.
pid_t neighbour(const velmora_detail::endpoint& to, const velmora_dispatcher::options& o) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto d = velmora_dispatcher_access::start(to, o);
    if (!d) ::_exit(3);
    auto next = steady::now();
    for (long long i = 0; i < 100000000; ++i) {
        d->submit(event(i), nullptr, 1);
        next += 2ms;
        std::this_thread::sleep_until(next);
    }
    ::_exit(0);
}

struct figures {
    double p50, p99, p999;
    std::size_t n;
};

figures measure(const velmora_detail::endpoint& to, const velmora_dispatcher::options& o, double seconds) {
    auto d = velmora_dispatcher_access::start(to, o);
    if (!d) {
        std::fprintf(stderr, "start failed\n");
        std::exit(1);
    }
    std::vector<std::vector<double>> lat(8);
    std::vector<std::thread> threads;
    const auto end = steady::now() + std::chrono::duration<double>(seconds);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto next = steady::now();
            for (long long i = 0; steady::now() < end; ++i) {
                auto a = steady::now();
                d->submit(event(i), nullptr, 1);
                lat[t].push_back(std::chrono::duration<double, std::micro>(steady::now() - a).count());
                next += 500us;
                std::this_thread::sleep_until(next);
            }
        });
    for (auto& t : threads) t.join();
    d->shutdown(0ms);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    return {at(0.5), at(0.99), at(0.999), all.size()};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int pairs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
        else if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::atoi(argv[i] + 8);
        else {
            std::fprintf(stderr, "usage: %s [--seconds=S] [--pairs=N]\n", argv[0]);
            return 2;
        }
    }
    // The refusing collector: a port held, never listened on.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    const velmora_detail::endpoint to{"127.0.0.1", ntohs(a.sin_port)};

    char tmpl[] = "/tmp/spool-root-bench-XXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    std::printf("%-10s %8s %9s %9s %9s\n", "run", "events", "p50 us", "p99 us", "p99.9 us");
    for (int pair = 0; pair < pairs; ++pair) {
        for (int root_mode = 0; root_mode < 2; ++root_mode) {
            const std::string run = base + "/run" + std::to_string(pair) + (root_mode ? "r" : "d");
            std::filesystem::create_directory(run);
            ::chmod(run.c_str(), 0700);
            std::vector<pid_t> kids;
            for (int k = 0; k < 8; ++k)
                kids.push_back(neighbour(to, root_mode ? opts(run + "/root", "")
                                                       : opts("", run + "/n" + std::to_string(k))));
            std::this_thread::sleep_for(300ms);
            figures f = measure(to, root_mode ? opts(run + "/root", "") : opts("", run + "/own"), seconds);
            for (pid_t p : kids) ::kill(p, SIGKILL);
            for (pid_t p : kids) ::waitpid(p, nullptr, 0);
            std::printf("%-10s %8zu %9.1f %9.1f %9.1f\n", root_mode ? "spool_root" : "spool_dir", f.n, f.p50, f.p99,
                        f.p999);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(base);
    ::close(holder);
    return 0;
}
