#include "resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora_detail {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex test_servers_mu;
std::string test_servers;
std::atomic<std::uint64_t> lookups_started{0};

// A failed lookup's error as the resolver's EAI_* code, so that its line
// reads as the blocking path's ("Gethostname error, <gai_strerror text>").
int eai_code(int ares_status) noexcept {
    switch (ares_status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_ENODATA: return EAI_NONAME;
    case ARES_ENOMEM: return EAI_MEMORY;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ECANCELLED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED: return EAI_AGAIN;
    default: return EAI_FAIL;
    }
}

// A failed lookup is tried again after this (sooner when a connect asks,
// and every address has failed).
constexpr milliseconds retry_failed_lookup{5000};
// Lookups asked for by connect failures are at least this far apart.
constexpr milliseconds least_between_lookups{1000};

}  // namespace

bool peer_address::same(const peer_address& other) const noexcept {
    return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

bool numeric_address(const char* host, std::uint16_t port, peer_address& out) {
    peer_address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof *v6;
    } else {
        return false;
    }
    out = a;
    return true;
}

std::chrono::seconds refresh_after(long ttl_seconds) noexcept {
    return std::chrono::seconds(std::clamp<long>(ttl_seconds, 1, 300));
}

milliseconds address_backoff(unsigned failures) noexcept {
    if (failures == 0) return milliseconds(0);
    const unsigned doublings = std::min(failures - 1, 5u);
    return std::min(milliseconds(1000 << doublings), milliseconds(30000));
}

std::size_t next_address(const std::vector<address_slot>& list, clock::time_point now) noexcept {
    std::size_t soonest = SIZE_MAX;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].retry_at <= now) return i;
        if (soonest == SIZE_MAX || list[i].retry_at < list[soonest].retry_at) soonest = i;
    }
    return soonest;
}

std::vector<address_slot> merge_answer(const std::vector<address_slot>& old,
                                       const std::vector<peer_address>& answer) {
    std::vector<address_slot> out;
    out.reserve(answer.size());
    for (const auto& a : answer) {
        auto known = std::find_if(old.begin(), old.end(), [&](const address_slot& s) { return s.at.same(a); });
        if (known != old.end()) {
            out.push_back(*known);
        } else {
            out.push_back(address_slot{a, 0, {}});
        }
    }
    return out;
}

resolver::resolver(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
    peer_address a;
    if (numeric_address(host_.c_str(), port_, a)) {
        numeric_ = true;
        list_.push_back(address_slot{a, 0, {}});
        ready_.store(true, std::memory_order_release);
    }
}

resolver::~resolver() {
    // Pending callbacks run here with ARES_EDESTRUCTION; answered() ignores them.
    cancelled_.store(true);
    if (channel_) ares_destroy(channel_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool resolver::open(std::string& error) {
    static const int init = ares_library_init(ARES_LIB_INIT_ALL);
    if (init != ARES_SUCCESS) {
        error = ares_strerror(init);
        return false;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    ares_options o{};
    o.timeout = 1000;  // per try of a server
    o.tries = 2;
    int rc = ares_init_options(&channel_, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
        channel_ = nullptr;
        error = ares_strerror(rc);
        return false;
    }
    std::string servers;
    {
        std::lock_guard<std::mutex> g(test_servers_mu);
        servers = test_servers;
    }
    if (!servers.empty() && (rc = ares_set_servers_ports_csv(channel_, servers.c_str())) != ARES_SUCCESS) {
        error = ares_strerror(rc);
        return false;
    }
    return true;
}

void resolver::wake() noexcept {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void resolver::cancel() noexcept {
    cancelled_.store(true, std::memory_order_release);
    wake();
}

resolver::pick resolver::choose(peer_address& out, exchange_outcome& failure) {
    std::lock_guard<std::mutex> g(mu_);
    std::size_t i = next_address(list_, clock::now());
    if (i != SIZE_MAX) {
        out = list_[i].at;
        return pick::address;
    }
    if (!ready()) return pick::waiting;
    failure = failure_;
    if (!wanted_) {
        wanted_ = true;
        wake();
    }
    return pick::failed;
}

bool resolver::connect_failed(const peer_address& used, clock::time_point now) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const address_slot& s) { return s.at.same(used); });
    // Gone since this exchange began (a new answer): nothing to mark.
    if (it == list_.end()) return !list_.empty();
    // The exchanges that were under way together fail together: one failure
    // per backoff.
    if (it->retry_at <= now) {
        ++it->failures;
        it->retry_at = now + address_backoff(it->failures);
    }
    if (std::any_of(list_.begin(), list_.end(), [&](const address_slot& s) { return s.retry_at <= now; }))
        return true;
    if (!numeric_ && !wanted_) {
        wanted_ = true;
        wake();
    }
    return false;
}

void resolver::connect_succeeded(const peer_address& used) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : list_)
        if (s.at.same(used) && s.failures != 0) {
            s.failures = 0;
            s.retry_at = {};
        }
}

std::vector<address_slot> resolver::addresses() const {
    std::lock_guard<std::mutex> g(mu_);
    return list_;
}

void resolver::on_answer(void* arg, int status, int, ares_addrinfo* result) {
    static_cast<resolver*>(arg)->answered(status, result);
}

// Called by c-ares on the resolver thread (or from ares_destroy).
void resolver::answered(int status, ares_addrinfo* result) {
    std::vector<peer_address> found;
    long ttl = 300;
    if (status == ARES_SUCCESS && result) {
        for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
            if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            peer_address a;
            std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
            a.length = n->ai_addrlen;
            if (std::none_of(found.begin(), found.end(), [&](const peer_address& f) { return f.same(a); }))
                found.push_back(a);
            ttl = std::min<long>(ttl, n->ai_ttl);
        }
    }
    if (result) ares_freeaddrinfo(result);
    if (cancelled_.load(std::memory_order_acquire)) return;
    const auto now = clock::now();
    std::lock_guard<std::mutex> g(mu_);
    in_flight_ = false;
    if (!found.empty()) {
        list_ = merge_answer(list_, found);
        refresh_at_ = now + refresh_after(ttl);
    } else {
        // A failed lookup keeps the addresses there are; without any, the
        // workers fail their attempts with this outcome.
        if (status == ARES_SUCCESS) status = ARES_ENODATA;
        failure_ = step_failed(failed_step::resolve, eai_code(status));
        refresh_at_ = now + retry_failed_lookup;
    }
}

void resolver::start_lookup(clock::time_point now) {
    in_flight_ = true;
    wanted_ = false;
    last_started_ = now;
    deadline_ = now + lookup_limit;
    lookups_started.fetch_add(1, std::memory_order_relaxed);
}

void resolver::run(const std::function<void()>& first_ended) {
    if (numeric_ || !channel_) return;
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(port_));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    std::unique_lock<std::mutex> lk(mu_);
    refresh_at_ = clock::now();
    while (!cancelled_.load(std::memory_order_acquire)) {
        auto now = clock::now();
        if (!in_flight_ && (now >= refresh_at_ || (wanted_ && now >= last_started_ + least_between_lookups))) {
            start_lookup(now);
            lk.unlock();
            {
                // May call back at once (a numeric answer, the hosts file).
                std::lock_guard<std::mutex> a(ares_mu_);
                ares_getaddrinfo(channel_, host_.c_str(), port, &hints, on_answer, this);
            }
            lk.lock();
        }
        if (in_flight_ && now >= deadline_) {
            lk.unlock();
            {
                std::lock_guard<std::mutex> a(ares_mu_);
                ares_cancel(channel_);  // answered() with ARES_ECANCELLED
            }
            lk.lock();
        }
        if (!in_flight_ && !first_done_) {
            first_done_ = true;
            ready_.store(true, std::memory_order_release);
            lk.unlock();
            first_ended();
            lk.lock();
            continue;
        }
        // Wait for the lookup's sockets, its next timeout, the next refresh,
        // or a wake-up (cancel, a connect failure asking for a lookup).
        now = clock::now();
        auto until = in_flight_ ? deadline_ : refresh_at_;
        if (!in_flight_ && wanted_) until = std::min(until, last_started_ + least_between_lookups);
        lk.unlock();
        pollfd fds[1 + ARES_GETSOCK_MAXNUM];
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        nfds_t n = 1;
        fds[0] = {wake_fd_, POLLIN, 0};
        std::unique_lock<std::mutex> in_ares(ares_mu_);
        int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds[n++] = {socks[i], events, 0};
        }
        auto left = std::chrono::duration_cast<milliseconds>(until - now);
        timeval cap{}, tv{};
        cap.tv_sec = 1;  // re-checked at least once a second
        if (timeval* t = ares_timeout(channel_, &cap, &tv))
            left = std::min(left, milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000));
        in_ares.unlock();
        // Rounded up, so that the deadline has passed when poll returns.
        int wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
        int ready_count = ::poll(fds, n, wait_ms);  // EINTR: the loop works out the time left
        if (ready_count > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t drained;
            ssize_t ignored = ::read(wake_fd_, &drained, sizeof drained);
            (void)ignored;
        }
        if (cancelled_.load(std::memory_order_acquire)) break;
        in_ares.lock();
        bool any = false;
        for (nfds_t i = 1; ready_count > 0 && i < n; ++i) {
            if (fds[i].revents == 0) continue;
            any = true;
            ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t w = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_process_fd(channel_, r, w);
        }
        // Timeouts of the queries under way.
        if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        in_ares.unlock();
        lk.lock();
    }
}

void resolver::close_in_child() noexcept {
    if (channel_) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
            if (ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) ::close(socks[i]);
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void resolver_servers_for_tests(std::string servers) {
    std::lock_guard<std::mutex> g(test_servers_mu);
    test_servers = std::move(servers);
}

std::uint64_t resolver_lookups_started() noexcept { return lookups_started.load(std::memory_order_relaxed); }

}  // namespace velmora_detail
