// collector_send: posts events to a collector on 127.0.0.1 through the
// library's own post path (build_payload, gzip, post_to), for the page's
// browser tests and its benchmark.
//
//   collector_send PORT
//       reads events from stdin, one JSON object a line,
//       {"tp":1,"forward_ip":"203.0.113.7","properties":{"appKey":"k",...}}
//       (tp and forward_ip optional), posts each in turn and prints one line
//       for each: "ok N" or "failed N", N what post returned.
//   collector_send PORT --rate N --seconds S [--threads T] [--pad BYTES]
//       sends N events a second for S seconds from T threads (default 8) on
//       a fixed schedule: tp = the event's number from 1, currentUrl =
//       "/load/<number>/<microseconds since the epoch when its post began>",
//       a custom property a_pad of BYTES bytes when given.  Prints one JSON
//       line: sent, failed, seconds taken, and the post latency (p50, p90,
//       p99, max, mean, in microseconds).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"
#include "reporting/payload.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using property_map = std::map<std::string, std::string>;

std::int32_t post(std::uint16_t port, property_map properties, const char* forward_ip, std::int32_t tp) {
    std::string payload;
    if (!velmora_detail::build_payload(properties, payload)) return 0;
    std::int32_t length = velmora::gzip(payload);
    return velmora_detail::post_to({"127.0.0.1", port}, 5000ms, payload.data(), length, forward_ip, tp);
}

int from_stdin(std::uint16_t port) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("properties")) {
            std::fprintf(stderr, "collector_send: not an event: %s\n", line.c_str());
            return 2;
        }
        property_map p = j["properties"].get<property_map>();
        std::string ip = j.value("forward_ip", "");
        std::int32_t result = post(port, p, j.contains("forward_ip") ? ip.c_str() : nullptr, j.value("tp", 1));
        std::printf("%s %d\n", result > 0 ? "ok" : "failed", result);
        std::fflush(stdout);
    }
    return 0;
}

std::uint64_t epoch_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

int load(std::uint16_t port, double rate, double seconds, int threads, std::size_t pad) {
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(threads));
    const auto start = std::chrono::steady_clock::now() + 50ms;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            property_map p{{"appKey", "bench-app-key"}, {"firstPartyCookie", "bench-visitor"},
                           {"eventType", "view"}, {"color", "red"}};
            if (pad > 0) p["a_pad"] = std::string(pad, 'x');
            auto& mine = latencies[static_cast<std::size_t>(t)];
            for (std::uint64_t i = static_cast<std::uint64_t>(t); i < total; i += static_cast<std::uint64_t>(threads)) {
                auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(i) / rate));
                std::this_thread::sleep_until(due);
                auto begin = std::chrono::steady_clock::now();
                p["currentUrl"] = "/load/" + std::to_string(i + 1) + "/" + std::to_string(epoch_us());
                if (post(port, p, nullptr, static_cast<std::int32_t>(i + 1)) <= 0) ++failed;
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
                mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(us.count(), UINT32_MAX)));
            }
        });
    }
    for (auto& th : pool) th.join();
    double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::uint32_t> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) -> std::uint32_t {
        if (all.empty()) return 0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    double mean = 0;
    for (auto v : all) mean += v;
    if (!all.empty()) mean /= static_cast<double>(all.size());
    nlohmann::json out{{"sent", total},
                       {"failed", failed.load()},
                       {"seconds", taken},
                       {"post_us",
                        {{"p50", at(0.50)}, {"p90", at(0.90)}, {"p99", at(0.99)}, {"max", all.empty() ? 0 : all.back()},
                         {"mean", mean}}}};
    std::printf("%s\n", out.dump().c_str());
    return failed.load() == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: collector_send PORT [--rate N --seconds S [--threads T] [--pad BYTES]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) return usage();
    if (argc == 2) return from_stdin(static_cast<std::uint16_t>(port));
    double rate = 0, seconds = 0;
    int threads = 8;
    long pad = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--threads") threads = std::atoi(argv[i + 1]);
        else if (a == "--pad") pad = std::atol(argv[i + 1]);
        else return usage();
    }
    if ((argc - 2) % 2 != 0 || !(rate > 0) || !(seconds > 0) || threads < 1 || threads > 256 || pad < 0 ||
        pad > 512 * 1024)
        return usage();
    return load(static_cast<std::uint16_t>(port), rate, seconds, threads, static_cast<std::size_t>(pad));
}
