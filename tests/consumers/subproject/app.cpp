// The parent project's own program.  Its build type is the parent's: without
// one, NDEBUG stays undefined.
#include <velmora.h>

#include <cstdio>

#ifdef WITH_DISPATCH
#include <velmora_dispatch.h>
#endif

int main() {
#ifdef NDEBUG
    std::puts("built with NDEBUG");
    return 1;
#else
    if (velmora::lookup("a") != "appKey") return 1;
#ifdef WITH_DISPATCH
    // Options start() refuses: the dispatcher's code runs, nothing is sent.
    velmora_dispatcher::options o;
    o.workers = 0;
    bool refused = false;
    o.diagnostics = [&refused](std::string_view) { refused = true; };
    if (velmora_dispatcher::start(o) || !refused) return 1;
#endif
    std::printf("subproject ok %s\n", velmora::version());
    return 0;
#endif
}
