// An application built against the installed package: the core and the dispatcher.
#include <velmora.h>
#include <velmora_dispatch.h>
#include <velmora_version.h>

#include <cstdio>
#include <cstring>
#include <string>

// Checks the version first, then the core calls, then the dispatcher, and returns 1 at the first
// result that differs from the expected one. Exit status 0, with "consumer ok" printed, means
// every check held. Only a version mismatch prints what it found.
int main() {
    // The headers' version, the library's, and the macros agree.
    const std::string parts = std::to_string(VELMORA_VERSION_MAJOR) + "." + std::to_string(VELMORA_VERSION_MINOR) +
                              "." + std::to_string(VELMORA_VERSION_PATCH);
    if (parts != VELMORA_VERSION_STRING || std::strcmp(velmora::version(), VELMORA_VERSION_STRING) != 0) {
        std::printf("version: headers %s (%s), library %s\n", VELMORA_VERSION_STRING, parts.c_str(), velmora::version());
        return 1;
    }
    std::string payload = "a=k&b=c&e=click";
    if (velmora::lookup("a") != "appKey" || velmora::gzip(payload) <= 0) return 1;
    velmora nothing_to_send({});
    if (nothing_to_send.post_event(nullptr, 0) != 0) return 1;

    auto d = velmora_dispatcher::start({});
    if (!d || d->submit({}, nullptr, 0) != velmora_dispatcher::incomplete) return 1;
    d->shutdown(std::chrono::milliseconds(100));
    // This submit has to come after shutdown: stopped is the answer expected here, where the empty
    // event above had to be answered with incomplete.
    if (d->submit({{"appKey", "k"}}, nullptr, 0) != velmora_dispatcher::stopped) return 1;
    std::puts("consumer ok");
    return 0;
}
