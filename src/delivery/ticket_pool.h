// The process's pool of TLS session tickets (TLS builds only).
//
// A fresh connection per event resumes with a ticket from an earlier one.
// TLS 1.3 tickets are single-use (reusing one links the connections and may
// be refused), so a ticket leaves the pool when it is taken, and a
// connection's own tickets enter it only once that connection has ended
// soundly: no ticket is ever shared with a live connection.  The pool is
// small; when full, the oldest ticket goes.
//
// Slots are told apart by a hash of host and port first, so that the scans
// (a take per connection, a count per dispatcher round) compare integers;
// a ticket is handed out only after its host compares equal.
//
// Tests make pools of their own; the library has one (tls.cpp).
#ifndef VELMORA_DELIVERY_TICKET_POOL_H
#define VELMORA_DELIVERY_TICKET_POOL_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

namespace velmora_detail {

class ticket_pool {
public:
    // The newest usable ticket for host:port, or null; the caller owns it.
    SSL_SESSION* take(const char* host, unsigned short port) {
        const std::uint64_t key = key_of(host, port);
        for (;;) {
            SSL_SESSION* t = nullptr;
            {
                std::lock_guard<std::mutex> lock(mu_);
                int newest = -1;
                for (int i = 0; i < slot_count; ++i)
                    if (slots_[i].ticket != nullptr && slots_[i].key == key &&
                        (newest < 0 || slots_[i].order > slots_[newest].order))
                        newest = i;
                // Another name with the same hash: only exact matches count.
                if (newest >= 0 && !names_[newest].is(host, port)) {
                    newest = -1;
                    for (int i = 0; i < slot_count; ++i)
                        if (slots_[i].ticket != nullptr && names_[i].is(host, port) &&
                            (newest < 0 || slots_[i].order > slots_[newest].order))
                            newest = i;
                }
                if (newest < 0) return nullptr;
                t = slots_[newest].ticket;
                slots_[newest].ticket = nullptr;
            }
            if (SSL_SESSION_is_resumable(t) &&
                SSL_SESSION_get_time(t) + SSL_SESSION_get_timeout(t) > static_cast<long>(std::time(nullptr)))
                return t;
            SSL_SESSION_free(t);
        }
    }

    // Usable-looking tickets for host:port now (for pacing new handshakes;
    // by hash alone: a collision overcounts, and take() then finds none).
    std::size_t count(const char* host, unsigned short port) {
        const std::uint64_t key = key_of(host, port);
        std::lock_guard<std::mutex> lock(mu_);
        std::size_t n = 0;
        for (const slot& s : slots_)
            if (s.ticket != nullptr && s.key == key) ++n;
        return n;
    }

    // Takes ownership of `tickets`.
    void put(const char* host, unsigned short port, SSL_SESSION* const* tickets, int count) {
        SSL_SESSION* evicted[slot_count] = {};
        int n_evicted = 0;
        const std::uint64_t key = key_of(host, port);
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int i = 0; i < count; ++i) {
                int target = 0;
                for (int j = 0; j < slot_count; ++j) {
                    if (slots_[j].ticket == nullptr) {
                        target = j;
                        break;
                    }
                    if (slots_[j].order < slots_[target].order) target = j;
                }
                slot& s = slots_[target];
                if (s.ticket != nullptr) evicted[n_evicted++] = s.ticket;
                std::strcpy(names_[target].host, host);
                names_[target].port = port;
                s.key = key;
                s.ticket = tickets[i];
                s.order = ++clock_;
            }
        }
        for (int i = 0; i < n_evicted; ++i) SSL_SESSION_free(evicted[i]);
    }

    // fork(): the prepare handler holds the lock, so the child finds the pool
    // consistent; the child drops every ticket, since they are its parent's.
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    void empty_and_unlock() {
        for (slot& s : slots_) {
            if (s.ticket != nullptr) SSL_SESSION_free(s.ticket);
            s.ticket = nullptr;
        }
        mu_.unlock();
    }

    // Room for the tickets of the exchanges a dispatcher starts together.
    static constexpr int slot_count = 1024;

private:
    // FNV-1a over the host's bytes and the port's.
    static std::uint64_t key_of(const char* host, unsigned short port) noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (const char* c = host; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        h = (h ^ (port & 0xff)) * 1099511628211ull;
        return (h ^ (port >> 8)) * 1099511628211ull;
    }

    // What the scans read, 24 bytes a slot; the names, compared only on a
    // hash that matches, apart (1,024 names of 256 bytes would make every
    // scan read a quarter of a megabyte).
    struct slot {
        std::uint64_t key;
        SSL_SESSION* ticket;
        unsigned long long order;
    };
    struct name {
        char host[256];
        unsigned short port;
        bool is(const char* h, unsigned short p) const noexcept { return port == p && std::strcmp(host, h) == 0; }
    };
    std::mutex mu_;
    slot slots_[slot_count] = {};
    name names_[slot_count] = {};
    unsigned long long clock_ = 0;
};

}  // namespace velmora_detail

#endif
