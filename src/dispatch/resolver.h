// The dispatcher's addresses of its collector.
//
// A numeric host (an IPv4 or IPv6 literal) is read once and never looked
// up.  A name is looked up with c-ares on the dispatcher's resolver thread
// (run()), for every address it has, IPv4 and IPv6, kept in the order the
// resolver gives them; it is looked up again when the record's TTL runs out
// (1 s at least, 5 min at most), and sooner when every address has failed.
// Each lookup is bounded (lookup_limit); a failed one keeps the addresses
// there are.  cancel() ends run() at once, a lookup under way included.
//
// Rotation: a connect uses the first address that is not backing off; a
// connect failure marks that address failed (backing off 1 s, doubling to
// 30 s) and moves on to the next; a failed address comes back once its
// backoff ends, and a success clears it.  The workers never wait for a
// lookup: choose() answers from the list there is.
#ifndef VELMORA_DISPATCH_RESOLVER_H
#define VELMORA_DISPATCH_RESOLVER_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/request.h"

struct ares_channeldata;
struct ares_addrinfo;

namespace velmora_detail {

// One address to connect to: AF_INET or AF_INET6, port included.
struct peer_address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    bool same(const peer_address& other) const noexcept;
};

// `host` as an IPv4 or IPv6 literal (with `port`); false for a name.
bool numeric_address(const char* host, std::uint16_t port, peer_address& out);

// An address and how it fared.
struct address_slot {
    peer_address at;
    unsigned failures = 0;  // connect failures in a row
    std::chrono::steady_clock::time_point retry_at{};  // backing off until then
};

// Policy, as plain functions.
// How long a lookup's answer is kept: its TTL, 1 s at least, 5 min at most.
std::chrono::seconds refresh_after(long ttl_seconds) noexcept;
// How long an address that failed `failures` times in a row waits: 1 s,
// doubling, 30 s at most.
std::chrono::milliseconds address_backoff(unsigned failures) noexcept;
// The address the next connect uses: the first not backing off at `now`;
// when every one is, the one whose backoff ends first (the dispatcher's own
// backoff paces those attempts).  SIZE_MAX for an empty list.
std::size_t next_address(const std::vector<address_slot>& list, std::chrono::steady_clock::time_point now) noexcept;
// A new answer in place of `old`: the new order, each address keeping how it
// fared when it was there before.
std::vector<address_slot> merge_answer(const std::vector<address_slot>& old,
                                       const std::vector<peer_address>& answer);

class resolver {
public:
    using clock = std::chrono::steady_clock;
    // The most one lookup may take, its retries over the servers included.
    static constexpr std::chrono::milliseconds lookup_limit{5000};

    resolver(std::string host, std::uint16_t port);
    ~resolver();
    resolver(const resolver&) = delete;
    resolver& operator=(const resolver&) = delete;

    // A numeric host: its one address is there from the start, no thread is needed.
    bool numeric() const noexcept { return numeric_; }
    // For a name: the c-ares channel and the wake-up descriptor.  False with
    // `error` set (a line's text) when they cannot be made.
    bool open(std::string& error);

    // The resolver thread: lookups until cancel().  `first_ended` is called
    // (with no lock of the resolver held) once the first lookup has ended,
    // well or not.
    void run(const std::function<void()>& first_ended);
    // Ends run() at once; callable from any thread, before run() too.
    void cancel() noexcept;

    // The first lookup has ended (a numeric host: from the start).
    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

    enum class pick { address, waiting, failed };
    // The address for the next connect (address); waiting while the first
    // lookup is under way; failed (with the lookup's outcome in `failure`)
    // when no lookup has given an address yet, which asks for another.
    pick choose(peer_address& out, exchange_outcome& failure);
    // A connect to `used` failed at `now`.  True when another address can be
    // tried now (the event goes there, without counting an attempt).  When
    // every address is backing off, asks for a new lookup.
    bool connect_failed(const peer_address& used, clock::time_point now);
    // A connect to `used` got through: it is no longer backing off.
    void connect_succeeded(const peer_address& used);

    // The addresses as they are now (tests).
    std::vector<address_slot> addresses() const;

    // fork(): the prepare handler holds the resolver thread between two
    // c-ares calls, so that the child finds the channel whole; the child
    // closes the channel's sockets and the wake-up descriptor (nothing is
    // freed: the channel may have been the parent thread's) and never uses
    // the resolver again.
    void lock_for_fork() noexcept { ares_mu_.lock(); }
    void unlock_after_fork() noexcept { ares_mu_.unlock(); }
    void close_in_child() noexcept;

private:
    void start_lookup(clock::time_point now);
    void answered(int status, ::ares_addrinfo* result);
    static void on_answer(void* arg, int status, int timeouts, ::ares_addrinfo* result);
    void wake() noexcept;

    const std::string host_;
    const std::uint16_t port_;
    bool numeric_ = false;

    mutable std::mutex mu_;
    std::vector<address_slot> list_;
    exchange_outcome failure_;  // the last lookup's failure, while the list is empty
    bool wanted_ = false;       // look up again as soon as allowed
    bool in_flight_ = false;
    bool first_done_ = false;   // the first lookup has ended (run()'s own)
    clock::time_point refresh_at_{};
    clock::time_point last_started_{};
    clock::time_point deadline_{};

    std::mutex ares_mu_;  // held by run() around each call into the channel
    std::atomic<bool> ready_{false};
    std::atomic<bool> cancelled_{false};
    int wake_fd_ = -1;
    ::ares_channeldata* channel_ = nullptr;
};

// Tests: the DNS servers ("127.0.0.1:5353", c-ares's CSV form) every
// resolver opened afterwards asks instead of the system's; empty: the system's.
void resolver_servers_for_tests(std::string servers);
// Tests: lookups started by every resolver of the process so far.
std::uint64_t resolver_lookups_started() noexcept;

}  // namespace velmora_detail

#endif
