// Reports one click event, the way an application would.
#include <velmora.h>

#include <cstdio>

int main() {
    velmora::property_map event{
        {"appKey", "demo-app-key"},
        {"firstPartyCookie", "5f0c2a9e-visitor"},
        {"eventType", "click"},
        {"currentUrl", "/home"},
        {"color", "red"},   // custom properties: sent as a_color ...
        {"m_size", "2"},    // ... and m_size
    };

    velmora reporter(event);
    // The end user's address, as a server application would forward it.
    std::int32_t result = reporter.post_event("203.0.113.7", 1);

    if (result < 0) {
        std::fprintf(stderr, "the event was not delivered\n");
        return 1;
    }
    if (result == 0) {
        std::fprintf(stderr, "nothing was sent\n");
        return 1;
    }
    std::printf("event delivered, the collector answered with %d bytes\n", result);
    return 0;
}
