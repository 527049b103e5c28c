// The parent project's own program.  Its build type is the parent's: without
// one, NDEBUG stays undefined.
#include <velmora.h>

#include <cstdio>

int main() {
#ifdef NDEBUG
    std::puts("built with NDEBUG");
    return 1;
#else
    if (velmora::lookup("a") != "appKey") return 1;
    std::printf("subproject ok %s\n", velmora::version());
    return 0;
#endif
}
