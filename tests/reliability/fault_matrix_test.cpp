// The fault matrix: post_to, with the library's own 10-second step limit,
// against peers that fail in every way a network or a collector can.  Each
// row gives the result, the line on standard error and the wall-time bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_collector.h"
#include "fault_support.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::behaviour;
using velmora_test::timed_call;

enum class peer {
    closed_port,     // nothing listens: refused
    unresolvable,    // a name the resolver rejects without asking the network
    fake_collector,  // the in-process collector in one of its behaviours
    full_queue,      // a listener whose accept queue is full: SYNs are dropped
};

struct fault_row {
    const char* name;
    peer to;
    behaviour mode;          // for peer::fake_collector
    std::size_t reply_size;  // for peer::fake_collector; 0: its default reply
    std::size_t body_size;
    std::int32_t min_result, max_result;
    const char* message;  // start of the expected line; "" when nothing is printed
    int error;            // when set, the line is exactly message, its text and a line feed
    std::chrono::milliseconds margin;  // past the promise (no wait, or the 10 s limit), at most
    bool full_wait;       // the call ends at the 10 s limit, not before
    int repeats;          // this row's share of the 10,000 repeated failing calls
};

// Generous margins (scaled for slower builds): what is checked is that
// nothing blocks past its limit.
constexpr auto fast = 500ms;
constexpr auto waits = 500ms;

constexpr std::size_t large_body = 16 << 20;  // several times what loopback holds in flight
constexpr std::size_t small_body = 10;
constexpr std::int32_t read_room = small_body + 1024;

// The large-body reset is repeated less: each call copies 16 MiB, which the
// sanitizer builds make slow.
const fault_row fast_rows[] = {
    {"refused_connection", peer::closed_port, {}, 0, 100, -1, -1, "Connect Error:", ECONNREFUSED, fast, false,
     3300},
    {"unresolvable_host", peer::unresolvable, {}, 0, 100, -1, -1, "Gethostname error, ", 0, fast, false, 3300},
    // The collector reads 64 KiB and resets while the body is still being
    // written: ECONNRESET or EPIPE, and never SIGPIPE.
    {"reset_while_reading_large_body", peer::fake_collector, behaviour::reset_while_reading, 0,
     large_body, -1, -1, "Send Error:", 0, fast, false, 50},
    {"closed_without_reply", peer::fake_collector, behaviour::close_without_reply, 0, 100, 0, 0, "", 0,
     fast, false, 3350},
    // Reset once the whole request has arrived: the one read fails, silently.
    {"reset_after_request", peer::fake_collector, behaviour::reset_after_request, 0, 100, -1, -1, "", 0,
     fast, false, 0},
    // The one read takes whatever has arrived: at least the first byte.
    {"reply_byte_by_byte", peer::fake_collector, behaviour::reply_byte_by_byte, 40, 100, 1, 40, "", 0,
     fast, false, 0},
    // A 64 KiB reply arrives in segments far larger than the read room.
    {"reply_larger_than_read_buffer", peer::fake_collector, behaviour::reply, 64 << 10, small_body,
     read_room, read_room, "", 0, fast, false, 0},
};

const fault_row ten_second_rows[] = {
    {"silent_collector", peer::fake_collector, behaviour::silent, 0, 100, -1, -1, "Receive Error:",
     ETIMEDOUT, waits, true, 0},
    {"full_accept_queue", peer::full_queue, {}, 0, 100, -1, -1, "Connect Error:", ETIMEDOUT, waits, true, 0},
};

std::string reply_of_size(std::size_t n) {
    std::string reply = "HTTP/1.1 200 OK\n\n";
    reply.resize(n, 'r');
    return reply;
}

// The peer one row talks to, alive as long as this object.
class row_peer {
public:
    explicit row_peer(const fault_row& row) {
        switch (row.to) {
        case peer::closed_port:
            closed_ = std::make_unique<velmora_test::closed_port>();
            to_ = closed_->endpoint();
            break;
        case peer::unresolvable:
            // A label longer than DNS allows (63 bytes): the resolver refuses
            // it before sending a query, so the row needs no network.
            host_ = std::string(64, 'x') + ".invalid";
            to_ = {host_.c_str(), 80};
            break;
        case peer::fake_collector: {
            velmora_test::collector_options o;
            o.mode = row.mode;
            if (row.reply_size != 0) o.reply = reply_of_size(row.reply_size);
            o.reset_after = 64 << 10;
            collector_ = std::make_unique<velmora_test::fake_collector>(o);
            to_ = collector_->endpoint();
            break;
        }
        case peer::full_queue:
            full_ = std::make_unique<velmora_test::full_listener>();
            to_ = full_->endpoint();
            break;
        }
    }

    velmora_detail::endpoint endpoint() const { return to_; }
    // False when the peer could not be put in its state on this machine.
    bool ready() const { return !full_ || full_->queue_full(); }

private:
    std::unique_ptr<velmora_test::closed_port> closed_;
    std::unique_ptr<velmora_test::fake_collector> collector_;
    std::unique_ptr<velmora_test::full_listener> full_;
    std::string host_;
    velmora_detail::endpoint to_{};
};

// What differs between a call and its row; empty when the call behaved.
std::string mismatch(const fault_row& row, const timed_call& c) {
    std::ostringstream why;
    if (c.result < row.min_result || c.result > row.max_result)
        why << "result " << c.result << ", expected " << row.min_result << ".." << row.max_result << "; ";

    const std::string& err = c.stderr_text;
    if (*row.message == '\0') {
        if (!err.empty()) why << "unexpected stderr \"" << err << "\"; ";
    } else if (row.error != 0) {
        std::string line = std::string(row.message) + std::strerror(row.error) + "\n";
        if (err != line) why << "stderr \"" << err << "\", expected \"" << line << "\"; ";
    } else {
        // The system's text follows: one non-empty line.
        std::size_t start = std::strlen(row.message);
        if (err.rfind(row.message, 0) != 0 || err.size() < start + 2 || err.back() != '\n' ||
            err.find('\n') != err.size() - 1)
            why << "stderr \"" << err << "\", expected one line starting \"" << row.message << "\"; ";
    }

    const auto promise = row.full_wait ? std::chrono::milliseconds(velmora_detail::step_limit) : 0ms;
    const auto bound = velmora_test::within(promise, row.margin);
    if (c.elapsed > bound)
        why << "took " << velmora_test::seconds(c.elapsed) << " s, bound " << velmora_test::seconds(bound)
            << " s; ";
    if (row.full_wait && c.elapsed < velmora_detail::step_limit)
        why << "ended after " << velmora_test::seconds(c.elapsed) << " s, before the 10 s limit; ";
    return why.str();
}

class FaultRow : public testing::TestWithParam<fault_row> {};

TEST_P(FaultRow, ReturnsItsResultWithinItsBound) {
    const fault_row& row = GetParam();
    const std::size_t fds = velmora_test::open_descriptors();
    timed_call c{};
    {
        row_peer target(row);
        ASSERT_TRUE(target.ready()) << "the peer could not be set up on this machine";
        c = velmora_test::timed_post(target.endpoint(), std::string(row.body_size, 'b'));
    }
    std::printf("%-32s result %6d  %.4f s  %s", row.name, c.result, velmora_test::seconds(c.elapsed),
                c.stderr_text.empty() ? "\n" : c.stderr_text.c_str());
    EXPECT_EQ(mismatch(row, c), "");
    // Counted once the peer is gone, so only the library's descriptors remain.
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

std::string row_name(const testing::TestParamInfo<fault_row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Fast, FaultRow, testing::ValuesIn(fast_rows), row_name);
INSTANTIATE_TEST_SUITE_P(TenSecond, FaultRow, testing::ValuesIn(ten_second_rows), row_name);

TEST(FaultMatrix, TenThousandFailingCallsLeaveNoDescriptorOpen) {
    constexpr auto time_limit = 120s;
    const std::size_t fds = velmora_test::open_descriptors();
    int calls = 0;
    {
        // The peers live only in this block: the counts before and after it
        // see only what the library may have left open.
        std::vector<std::unique_ptr<row_peer>> peers;
        for (const fault_row& row : fast_rows) peers.push_back(std::make_unique<row_peer>(row));

        const auto start = std::chrono::steady_clock::now();
        for (std::size_t r = 0; r < std::size(fast_rows); ++r) {
            const fault_row& row = fast_rows[r];
            if (row.repeats > 0) {
                ASSERT_LE(row.max_result, 0) << row.name << " is not a failing call";
            }
            const std::string body(row.body_size, 'b');
            for (int i = 0; i < row.repeats; ++i, ++calls) {
                timed_call c = velmora_test::timed_post(peers[r]->endpoint(), body);
                ASSERT_EQ(mismatch(row, c), "") << row.name << ", call " << i;
                ASSERT_LT(std::chrono::steady_clock::now() - start, time_limit) << "after " << calls << " calls";
            }
        }
        double s = velmora_test::seconds(std::chrono::steady_clock::now() - start);
        std::printf("%d failing calls in %.2f s (%.0f calls/s)\n", calls, s, calls / s);
    }
    EXPECT_EQ(calls, 10000);
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

}  // namespace
