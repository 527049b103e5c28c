// The process the kill harness kills: a dispatcher on a spool, reporting to
// 127.0.0.1:<port>, fed by 4 threads as fast as they can submit.  The
// sequence number of every event whose submit() returned accepted is written
// to standard output (8 bytes, one write each: a pipe keeps such writes whole).
//
// usage: kill_child <spool dir> <port> <first sequence number> [durability: process|power]
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    velmora_dispatcher::options opt;
    opt.workers = 2;
    // Four exchanges in flight at most: what may be sent again after a kill.
    opt.max_in_flight = 4;
    opt.spool_dir = argv[1];
    opt.retry_first = std::chrono::milliseconds(10);
    opt.retry_max = std::chrono::milliseconds(100);
    if (argc > 4 && std::strcmp(argv[4], "power") == 0) opt.durability = velmora_dispatcher::power;
    velmora_detail::endpoint to{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2]))};
    auto d = velmora_dispatcher_access::start(to, opt);
    if (!d) return 3;
    const std::int64_t first = std::atoll(argv[3]);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&, t] {
            // Bounded: the harness kills long before the end.
            for (std::int64_t i = 0; i < 200000; ++i) {
                std::int64_t seq = first + t * 200000 + i;
                velmora::property_map e{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "kill"},
                                        {"seq", std::to_string(seq)}};
                auto r = d->submit(std::move(e), nullptr, 1);
                if (r == velmora_dispatcher::accepted) {
                    if (::write(1, &seq, sizeof seq) != sizeof seq) std::_Exit(4);
                } else if (r != velmora_dispatcher::full) {
                    std::_Exit(5);
                }
            }
        });
    for (auto& t : submitters) t.join();
    return 0;
}
