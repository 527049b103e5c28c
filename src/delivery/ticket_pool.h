// The process's pool of TLS session tickets (TLS builds only).
//
// A fresh connection per event resumes with a ticket from an earlier one.
// TLS 1.3 tickets are single-use (reusing one links the connections and may
// be refused), so a ticket leaves the pool when it is taken, and a
// connection's own tickets enter it only once that connection has ended
// soundly: no ticket is ever shared with a live connection.  The pool is
// small; when full, the oldest ticket goes.
//
// Tests make pools of their own; the library has one (tls.cpp).
#ifndef VELMORA_DELIVERY_TICKET_POOL_H
#define VELMORA_DELIVERY_TICKET_POOL_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>

namespace velmora_detail {

class ticket_pool {
public:
    // The newest usable ticket for host:port, or null; the caller owns it.
    SSL_SESSION* take(const char* host, unsigned short port) {
        for (;;) {
            SSL_SESSION* t = nullptr;
            {
                std::lock_guard<std::mutex> lock(mu_);
                slot* newest = nullptr;
                for (slot& s : slots_)
                    if (s.ticket != nullptr && s.port == port && std::strcmp(s.host, host) == 0 &&
                        (newest == nullptr || s.order > newest->order))
                        newest = &s;
                if (newest == nullptr) return nullptr;
                t = newest->ticket;
                newest->ticket = nullptr;
            }
            if (SSL_SESSION_is_resumable(t) &&
                SSL_SESSION_get_time(t) + SSL_SESSION_get_timeout(t) > static_cast<long>(std::time(nullptr)))
                return t;
            SSL_SESSION_free(t);
        }
    }

    // Usable-looking tickets for host:port now (for pacing new handshakes).
    std::size_t count(const char* host, unsigned short port) {
        std::lock_guard<std::mutex> lock(mu_);
        std::size_t n = 0;
        for (const slot& s : slots_)
            if (s.ticket != nullptr && s.port == port && std::strcmp(s.host, host) == 0) ++n;
        return n;
    }

    // Takes ownership of `tickets`.
    void put(const char* host, unsigned short port, SSL_SESSION* const* tickets, int count) {
        SSL_SESSION* evicted[slot_count] = {};
        int n_evicted = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int i = 0; i < count; ++i) {
                slot* target = nullptr;
                for (slot& s : slots_) {
                    if (s.ticket == nullptr) {
                        target = &s;
                        break;
                    }
                    if (target == nullptr || s.order < target->order) target = &s;
                }
                if (target->ticket != nullptr) evicted[n_evicted++] = target->ticket;
                std::strcpy(target->host, host);
                target->port = port;
                target->ticket = tickets[i];
                target->order = ++clock_;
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
    struct slot {
        char host[256];
        unsigned short port;
        SSL_SESSION* ticket;
        unsigned long long order;
    };
    std::mutex mu_;
    slot slots_[slot_count] = {};
    unsigned long long clock_ = 0;
};

}  // namespace velmora_detail

#endif
