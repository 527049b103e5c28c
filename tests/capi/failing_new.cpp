// The replaceable global operator new and delete, on malloc and free.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace velmora_test {
thread_local long fail_countdown = 0;
}

void* operator new(std::size_t size) {
    if (velmora_test::fail_countdown > 0 && --velmora_test::fail_countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
