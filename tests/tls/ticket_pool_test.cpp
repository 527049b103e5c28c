// The ticket pool at its bound: once full, each new ticket takes the place
// of the oldest; the pool never holds more than its slots, and never writes
// past them.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "delivery/ticket_pool.h"

namespace {

using velmora_detail::ticket_pool;

// The pool with a zeroed fence right after it: a slot written past the end
// lands there.
struct fenced_pool {
    ticket_pool pool;
    unsigned char fence[1024] = {};
};

// `n` tickets for 127.0.0.1:`port`, put four at a time (a connection's most).
void put_tickets(ticket_pool& pool, unsigned short port, int n) {
    for (int done = 0; done < n;) {
        SSL_SESSION* batch[4];
        const int count = std::min(4, n - done);
        for (int i = 0; i < count; ++i) batch[i] = SSL_SESSION_new();
        pool.put("127.0.0.1", port, batch, count);
        done += count;
    }
}

void check_full_pool(ticket_pool& pool) {
    constexpr int size = ticket_pool::slot_count;
    put_tickets(pool, 1, 100);
    put_tickets(pool, 2, size + 100);
    // The oldest went first: all of port 1's, then port 2's first hundred.
    EXPECT_EQ(pool.count("127.0.0.1", 1), 0u);
    EXPECT_EQ(pool.count("127.0.0.1", 2), static_cast<std::size_t>(size));
    // Frees what it holds (the library's own pool lives as long as the process).
    pool.lock();
    pool.empty_and_unlock();
    EXPECT_EQ(pool.count("127.0.0.1", 2), 0u);
}

// Behind the fence, any build sees a slot written past the end; alone on
// the heap, that slot is outside the allocation, where AddressSanitizer sees
// even a read of it.
TEST(TicketPool, AFullPoolHoldsItsSizeAndWritesNothingPastItself) {
    {
        SCOPED_TRACE("with a fence after it");
        auto fenced = std::make_unique<fenced_pool>();
        check_full_pool(fenced->pool);
        EXPECT_EQ(std::count(std::begin(fenced->fence), std::end(fenced->fence), 0),
                  static_cast<std::ptrdiff_t>(sizeof fenced->fence))
            << "the pool wrote past its slots";
    }
    {
        SCOPED_TRACE("alone on the heap");
        auto pool = std::make_unique<ticket_pool>();
        check_full_pool(*pool);
    }
}

}  // namespace
