// Shared pieces of the benchmark binaries (support.cpp, heap_counter.cpp).
#ifndef VELMORA_BENCH_SUPPORT_H
#define VELMORA_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora.h"

// heap_counter.cpp: bytes and allocations asked for by the calling thread so far.
extern "C" std::size_t bench_heap_bytes() noexcept;
extern "C" std::size_t bench_heap_allocations() noexcept;

// support.cpp
namespace bench {
velmora::property_map realistic_event();
velmora::property_map large_event();
std::int32_t zlib_default_gzip(std::string& payload);
long minor_faults() noexcept;
double figure(const std::string& name, int threads, const std::string& key);
void goal_line(const std::string& what, double measured, const std::string& goal, int verdict);
int run_benchmarks(int argc, char** argv, void (*summary)());
}  // namespace bench

#endif
