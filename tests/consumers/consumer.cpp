// An application built against the installed package.
#include <velmora.h>

#include <cstdio>

int main() {
    std::string payload = "a=k&b=c&e=click";
    if (velmora::lookup("a") != "appKey" || velmora::gzip(payload) <= 0) return 1;
    velmora nothing_to_send({});
    if (nothing_to_send.post_event(nullptr, 0) != 0) return 1;
    std::puts("consumer ok");
    return 0;
}
