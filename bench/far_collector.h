// The far collector of the WAN benchmarks (wan_bench, peer_curl): it listens
// on 0.0.0.0, reads each request whole, times its arrival by the sequence
// number in its Vlm-Forward-Ip field, answers 200 and closes; and the clocks
// the benchmarks measure CPU with.  Built inside TLS when WAN_TLS is defined.
#ifndef VELMORA_BENCH_FAR_COLLECTOR_H
#define VELMORA_BENCH_FAR_COLLECTOR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef WAN_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "test_pki.h"
#endif

namespace bench {

using steady = std::chrono::steady_clock;

inline double since(steady::time_point t0, steady::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// Counts the calling thread alone, so a lane has to sample itself: serve() stores the figure in
// lane::cpu, where cpu() can read it from another thread.
inline double thread_cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Includes the collector's own threads; a benchmark in the same process subtracts cpu() to get its
// client's share.
inline double process_cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One epoll thread: reads each request whole, notes when its sequence number
// arrived, answers 200 and closes; or, silent, accepts and never reads.
class far_collector {
public:
    // `threads` epoll threads share the listening socket (TLS: a server's
    // handshakes cost as much as the client's, and one thread would be the
    // bottleneck of the measurement).
    far_collector(std::size_t expected, bool silent, int threads = 1) : arrival_(expected), silent_(silent) {
        // (silent: accepts and never reads; set_silent() switches later)
        for (auto& a : arrival_) a.store(-1, std::memory_order_relaxed);
        // Non-blocking because serve() accepts until accept4 fails; a blocking socket would park
        // the thread there once the queue was empty.
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back
        // for port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 65535) != 0) {
            std::perror("collector");
            std::exit(1);
        }
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Written once, by the destructor, and never read, so it stays readable and wakes every
        // lane, not just the first to see it.
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#ifdef WAN_TLS
        // A certificate for the far address, from the CA the bench's library trusts.
        static const velmora_test::credential id = velmora_test::server_credential(
            velmora_test::trusted_ca(WAN_TLS_PKI_DIR), "IP:127.77.0.2,IP:127.0.0.1");
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(tls_, id.cert.get());
        SSL_CTX_use_PrivateKey(tls_, id.key.get());
#endif
        // Set before the threads start, since note() subtracts it from each arrival time.
        t0_ = steady::now();
        for (int i = 0; i < std::max(threads, 1); ++i) {
            auto l = std::make_unique<lane>();
            l->ep = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event e{};
            // The listening socket sits in every lane's epoll set; EPOLLEXCLUSIVE keeps a new
            // connection from waking them all. The lane that accepts a connection keeps it until
            // it closes.
            e.events = EPOLLIN | EPOLLEXCLUSIVE;
            e.data.fd = lfd_;
            ::epoll_ctl(l->ep, EPOLL_CTL_ADD, lfd_, &e);
            add(*l, stop_fd_);
            // Held by pointer because a lane contains an atomic and cannot be moved when the
            // vector grows.
            lanes_.push_back(std::move(l));
        }
        for (auto& l : lanes_) l->thread = std::thread([this, &l = *l] { serve(l); });
    }
    // Each lane is joined before its descriptors are closed, as serve() uses them without a lock.
    // The shared descriptors go last, because lanes not yet joined may still be using them.
    ~far_collector() {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        for (auto& l : lanes_) {
            l->thread.join();
            for (auto& c : l->conns) ::close(c.first);
            ::close(l->ep);
        }
        ::close(lfd_);
        ::close(stop_fd_);
    }
    std::uint16_t port() const { return port_; }
    steady::time_point t0() const { return t0_; }
    // Seconds after t0 at which `seq` arrived, or < 0.
    double arrival(std::size_t seq) const {
        // `seq` must be below the `expected` given to the constructor. Times are kept in
        // microseconds: 1250000 gives 1.25, and the initial -1 gives -1.0.
        std::int64_t us = arrival_[seq].load(std::memory_order_relaxed);
        return us < 0 ? -1.0 : static_cast<double>(us) / 1e6;
    }
    // Distinct sequence numbers only: repeats go to duplicates(), and requests answered 503 or
    // held are not counted.
    std::size_t received() const { return received_.load(); }
    std::size_t peak_open() const { return peak_open_.load(); }
    std::size_t open_now() const { return open_.load(); }
    // Sums the last sample of each lane. An idle lane still wakes about every 100 ms to renew its
    // sample, so the sum trails the true figure slightly.
    double cpu() const {
        double sum = 0;
        for (const auto& l : lanes_) sum += l->cpu.load();
        return sum;
    }
    // Decides for connections accepted from now on. One accepted while silent was never added to
    // epoll and stays unread after the switch.
    void set_silent(bool on) { silent_.store(on); }
    // Requests read whole and never answered while on (the connection stays open).
    void set_holding(bool on) { holding_.store(on); }
    // TLS: resumption without a new key exchange allowed (the client must offer it too).
    void allow_psk_ke() {
#ifdef WAN_TLS
        // An SSL object takes its options from the context when it is created, so this affects
        // connections accepted afterwards.
        SSL_CTX_set_options(tls_, SSL_OP_ALLOW_NO_DHE_KEX);
#ifdef SSL_OP_PREFER_NO_DHE_KEX
        SSL_CTX_set_options(tls_, SSL_OP_PREFER_NO_DHE_KEX);
#endif
#endif
    }
    // Every nth request answered 503 (0: none); replies sent one byte per
    // `ms` (0: at once).  Set before the first connection.
    void set_hostile(unsigned fail_every, int byte_delay_ms) {
        // Plain fields that the lanes read without synchronisation, hence the need to set them
        // before traffic starts.
        fail_every_ = fail_every;
        byte_delay_ = std::chrono::milliseconds(byte_delay_ms);
    }
    std::size_t duplicates() const { return duplicates_.load(); }
    // Completed TLS handshakes, resumed ones included; stays 0 in a build without WAN_TLS.
    std::size_t handshakes() const { return handshakes_.load(); }
    std::size_t resumed() const { return resumed_.load(); }

private:
    struct lane;
    void add(lane& l, int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &e);
    }
    // Frees the SSL object while its map entry still holds the pointer, then erases the entry.
    // References into that entry dangle afterwards, so callers must move on to the next event at
    // once.
    void drop(lane& l, int fd) {
#ifdef WAN_TLS
        auto it = l.conns.find(fd);
        if (it != l.conns.end() && it->second.ssl) SSL_free(it->second.ssl);
#endif
        l.conns.erase(fd);
        ::epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.fetch_sub(1);
    }
    // Replaces the whole event mask. Epoll is level-triggered here, so EPOLLOUT left on an idle
    // writable socket would wake the lane without pause.
    void watch(lane& l, int fd, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(l.ep, EPOLL_CTL_MOD, fd, &e);
    }
    // A lane's loop. Its connections and slow replies are touched by this thread alone and need no
    // lock; what lanes share while running is atomic or fixed beforehand.
    void serve(lane& l) {
        std::vector<epoll_event> ev(1024);
        char buf[65536];
        for (;;) {
            int wait_ms = 100;
            if (!l.slow.empty()) {
                // Rounded up: 0.4 ms left becomes a wait of 1, where rounding down would give 0
                // and spin until the byte was due. An overdue byte gives 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(l.slow.front().due - steady::now()).count();
                wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 100));
            }
            // An interrupted wait returns -1; the event loop below is then skipped and the wait
            // starts again.
            int n = ::epoll_wait(l.ep, ev.data(), static_cast<int>(ev.size()), wait_ms);
            send_slow_bytes(l);
            l.cpu.store(thread_cpu_now());
            for (int i = 0; i < n; ++i) {
                int fd = ev[i].data.fd;
                if (fd == stop_fd_) return;
                if (fd == lfd_) {
                    // Takes all that is pending. Another lane may have been quicker, in which case
                    // accept4 fails at once and the loop ends.
                    for (;;) {
                        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        std::size_t now_open = open_.fetch_add(1) + 1;
                        std::size_t peak = peak_open_.load();
                        // A failed exchange reloads `peak`. With 7 open and a peak of 5, if
                        // another lane has just stored 8, the reload gives 8 and the loop stops
                        // without lowering it.
                        while (now_open > peak && !peak_open_.compare_exchange_weak(peak, now_open)) {
                        }
                        conn& k = l.conns[c];
#ifdef WAN_TLS
                        k.ssl = SSL_new(tls_);
                        SSL_set_fd(k.ssl, c);
                        SSL_set_accept_state(k.ssl);
#else
                        (void)k;
#endif
                        // A silent connection is open and counted, but no event will ever be
                        // reported for it.
                        if (!silent_.load()) add(l, c);
                    }
                    continue;
                }
                auto found = l.conns.find(fd);
                if (found == l.conns.end()) continue;
                conn& k = found->second;
                std::string& in = k.in;
                bool closed = false;
#ifdef WAN_TLS
                if (!k.handshaken) {
                    int r = SSL_do_handshake(k.ssl);
                    if (r != 1) {
                        int e = SSL_get_error(k.ssl, r);
                        if (e == SSL_ERROR_WANT_READ) {
                            watch(l, fd, EPOLLIN);
                        } else if (e == SSL_ERROR_WANT_WRITE) {
                            watch(l, fd, EPOLLOUT);
                        } else {
                            // OpenSSL's error queue belongs to the thread, and SSL_get_error
                            // consults it; a leftover entry could make the next connection look
                            // failed.
                            ERR_clear_error();
                            drop(l, fd);
                        }
                        continue;
                    }
                    k.handshaken = true;
                    handshakes_.fetch_add(1);
                    if (SSL_session_reused(k.ssl)) resumed_.fetch_add(1);
                    // Back to reading, then straight on to SSL_read: request bytes may have
                    // arrived with the handshake and sit inside OpenSSL, where epoll cannot see
                    // them.
                    watch(l, fd, EPOLLIN);
                }
                for (;;) {
                    int r = SSL_read(k.ssl, buf, sizeof buf);
                    if (r > 0) {
                        in.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    int e = SSL_get_error(k.ssl, r);
                    closed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                    if (closed) ERR_clear_error();
                    break;
                }
#else
                for (;;) {
                    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        in.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    // 0 means the peer has closed its side. After EAGAIN or EINTR the connection
                    // stays, and epoll reports whatever is still unread.
                    closed = r == 0 || (errno != EAGAIN && errno != EINTR);
                    break;
                }
#endif
                // The library's head ends in "\n\n" and two line feeds follow
                // its body; another client's (peer_curl) ends in "\r\n\r\n"
                // and its body is all there is.
                std::size_t head_end = in.find("\n\n");
                std::size_t crlf_end = in.find("\r\n\r\n");
                // A missing terminator is npos, the largest value, so the one found first wins; a
                // "\n\n" inside a CRLF client's compressed body comes later and is ignored.
                const bool crlf = crlf_end < head_end;
                if (crlf) head_end = crlf_end;
                if (head_end != std::string::npos) {
                    // With head_end 100 and a length of 300, both forms want 404 bytes: 100 + 4 +
                    // 300, or 100 + 2 + 300 + 2. A shorter `in` waits for the next event.
                    std::size_t want = crlf ? head_end + 4 + length_of(in, head_end)
                                            : head_end + 2 + length_of(in, head_end) + 2;
                    if (in.size() >= want && holding_.load()) {
                        // Emptied so that the held request is not found again at the next event.
                        // It is not noted as arrived either.
                        in.clear();
                        continue;
                    }
                    if (in.size() >= want) {
                        static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
                        // Counted across all lanes: with fail_every_ 3, requests 3, 6 and 9 get
                        // the 503.
                        const bool fail = fail_every_ > 0 && ++requests_ % fail_every_ == 0;
                        // A refused request leaves no arrival, so a retry with the same number
                        // counts as the first and not as a duplicate.
                        if (!fail) note(in, head_end);
                        if (byte_delay_.count() > 0) {
                            // Read no more: the reply goes out a byte at a time.
                            ::epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
                            l.slow.push_back({fd, fail ? busy : ok_reply, 0, steady::now()});
                            continue;
                        }
                        const char* reply = fail ? busy : ok_reply;
#ifdef WAN_TLS
                        (void)SSL_write(k.ssl, reply, static_cast<int>(std::strlen(reply)));
#else
                        (void)!::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
#endif
                        drop(l, fd);
                        continue;
                    }
                }
                // Reached with an incomplete request; one that was whole before the peer closed
                // has been handled above.
                if (closed) drop(l, fd);
            }
        }
    }
    // The byte-by-byte replies that are due: one byte each, in the order due.
    void send_slow_bytes(lane& l) {
        // Read once: a reply queued again is due after this `now`, which ends the loop even if
        // sending takes long.
        const auto now = steady::now();
        while (!l.slow.empty() && l.slow.front().due <= now) {
            slow_reply r = l.slow.front();
            l.slow.pop_front();
            (void)!::send(r.fd, r.reply + r.sent, 1, MSG_NOSIGNAL);
            // The terminating zero marks the end. ok_reply has 38 bytes, so at 10 ms a byte it
            // takes at least 370 ms.
            if (r.reply[++r.sent] == '\0') {
                drop(l, r.fd);
                continue;
            }
            // Counted from now, not from the previous due time, so a late wake-up is not made good
            // by a burst.
            r.due = now + byte_delay_;
            l.slow.push_back(r);
        }
    }
    static constexpr const char* ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // 17 is the length of the searched text with its leading line feed, which ties the match to a
    // line's start. A match beyond the head is body data; no field means length 0.
    static std::size_t length_of(const std::string& in, std::size_t head_end) {
        std::size_t at = in.find("\nContent-Length: ");
        if (at == std::string::npos || at > head_end) return 0;
        return std::strtoul(in.c_str() + at + 17, nullptr, 10);
    }
    // Records the first arrival of a sequence number. Base 10 matters, as peer_curl pads with
    // zeros: "000000000042" is 42. A request without the field, or with a number out of range, is
    // answered but not counted.
    void note(const std::string& in, std::size_t head_end) {
        std::size_t at = in.find("\nVlm-Forward-Ip: ");
        if (at == std::string::npos || at > head_end) return;
        std::size_t seq = std::strtoul(in.c_str() + at + 17, nullptr, 10);
        if (seq >= arrival_.size()) return;
        std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t0_).count();
        std::int64_t none = -1;
        // Succeeds only while the slot is still -1, so when two lanes get the same number one sets
        // the time and the other counts a duplicate.
        if (arrival_[seq].compare_exchange_strong(none, us)) {
            received_.fetch_add(1);
        } else {
            duplicates_.fetch_add(1);
        }
    }

    // Indexed by sequence number, in microseconds after t0_, -1 until arrived. Sized once in the
    // constructor, as atomics cannot be moved.
    std::vector<std::atomic<std::int64_t>> arrival_;
    std::atomic<bool> silent_;
    std::atomic<bool> holding_{false};
    int lfd_ = -1, stop_fd_ = -1;
    std::uint16_t port_ = 0;
    steady::time_point t0_;
    struct conn {
        // Bytes received so far; a request may take several events to complete.
        std::string in;
#ifdef WAN_TLS
        SSL* ssl = nullptr;
        bool handshaken = false;
#endif
    };
    std::atomic<std::size_t> received_{0}, open_{0}, peak_open_{0};
    std::atomic<std::size_t> handshakes_{0}, resumed_{0};
    std::atomic<std::size_t> duplicates_{0};
    unsigned fail_every_ = 0;
    std::atomic<std::uint64_t> requests_{0};
    std::chrono::milliseconds byte_delay_{0};
    struct slow_reply {
        int fd;
        // Points to a string of static storage, so it outlives the queue entry.
        const char* reply;
        std::size_t sent;
        steady::time_point due;
    };
    // One epoll thread's own: its connections and its byte-by-byte replies.
    struct lane {
        int ep = -1;
        std::unordered_map<int, conn> conns;
        std::deque<slow_reply> slow;
        std::atomic<double> cpu{0};
        std::thread thread;
    };
    std::vector<std::unique_ptr<lane>> lanes_;
#ifdef WAN_TLS
    SSL_CTX* tls_ = nullptr;
#endif
};

}  // namespace bench

#endif
