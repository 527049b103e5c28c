// A process of an application sharing one spool root: a dispatcher on
// <root>, reporting to 127.0.0.1:<port>.  The sequence number of every event
// whose submit() returned accepted is written to standard output (8 bytes,
// one write each: a pipe keeps such writes whole).
//
// usage: root_child <root> <port> <first sequence number> <count> [flush ms]
//   count > 0: submits `count` events, waits up to `flush ms` (10,000) for
//              their delivery, shuts down (1 s) and exits 0;
//   count 0:   submits one event every half millisecond until killed.
// Exits 3 when start() refuses (its line is on standard error).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "dispatch/dispatcher.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    velmora_dispatcher::options opt;
    opt.workers = 2;
    opt.max_in_flight = 4;
    opt.spool_root = argv[1];
    opt.retry_first = std::chrono::milliseconds(10);
    opt.retry_max = std::chrono::milliseconds(100);
    velmora_detail::endpoint to{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2]))};
    auto d = velmora_dispatcher_access::start(to, opt);
    if (!d) return 3;
    const std::int64_t first = std::atoll(argv[3]);
    const long count = std::atol(argv[4]);
    // Bounded: a child run until killed is killed long before the end.
    const long n = count > 0 ? count : 1000000;
    for (long i = 0; i < n; ++i) {
        std::int64_t seq = first + i;
        velmora::property_map e{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "root"},
                                {"seq", std::to_string(seq)}};
        auto r = d->submit(std::move(e), nullptr, 1);
        if (r == velmora_dispatcher::accepted) {
            if (::write(1, &seq, sizeof seq) != sizeof seq) std::_Exit(4);
        } else if (r != velmora_dispatcher::full) {
            std::_Exit(5);
        }
        if (count == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    d->flush(std::chrono::milliseconds(argc > 5 ? std::atol(argv[5]) : 10000));
    d->shutdown(std::chrono::seconds(1));
    return 0;
}
