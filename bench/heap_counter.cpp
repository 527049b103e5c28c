// Counts the heap allocations made by each thread, so that benchmarks can
// report bytes and allocations per call.
//
// The benchmark executables define malloc and its relatives; the dynamic
// linker binds every library of the process to these definitions (the C++
// runtime's operator new, zlib's state, the resolver's answers), and they pass
// on to glibc's allocator.  Frees are not counted: the figure is what a call
// asks the allocator for.  Under a sanitizer, which brings its own allocator,
// nothing is replaced and the counts stay 0.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_BENCH_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_BENCH_COUNT_HEAP 0
#endif
#endif
#ifndef VELMORA_BENCH_COUNT_HEAP
#define VELMORA_BENCH_COUNT_HEAP 1
#endif

#if VELMORA_BENCH_COUNT_HEAP

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

// Constant-initialised, so reading them needs no allocation of their own.
thread_local std::size_t allocated_bytes = 0;
thread_local std::size_t allocation_count = 0;

inline void count(std::size_t size) noexcept {
    allocated_bytes += size;
    ++allocation_count;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* ptr, std::size_t size) {
    count(size);
    return __libc_realloc(ptr, size);
}

void free(void* ptr) { __libc_free(ptr); }

void* memalign(std::size_t alignment, std::size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr && size != 0) return 12;  // ENOMEM
    *out = p;
    return 0;
}

// The calling thread's running totals.
std::size_t bench_heap_bytes() noexcept { return allocated_bytes; }
std::size_t bench_heap_allocations() noexcept { return allocation_count; }

}  // extern "C"

#else

extern "C" std::size_t bench_heap_bytes() noexcept { return 0; }
extern "C" std::size_t bench_heap_allocations() noexcept { return 0; }

#endif
