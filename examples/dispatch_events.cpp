// Reports events without holding the application's thread: a dispatcher
// queues them and delivers them on its own threads, retrying while the
// collector is away.  With a directory argument the events are spooled there
// and survive a restart of the program.
//
//   dispatch_events [--collector HOST:PORT] [SPOOL_DIR]
//
// --collector points the dispatcher at another collector than the one the
// library was built for (a local velmora-collector, staging, a relay).
#include <velmora_dispatch.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    velmora_dispatcher::options opt;
    opt.workers = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--collector") == 0 && i + 1 < argc)
            opt.collector = argv[++i];
        else
            opt.spool_dir = argv[i];
    }
    auto dispatcher = velmora_dispatcher::start(opt);
    if (!dispatcher) return 1;  // it said why on standard error

    for (int i = 1; i <= 5; ++i) {
        velmora::property_map event{
            {"appKey", "demo-app-key"},
            {"firstPartyCookie", "5f0c2a9e-visitor"},
            {"eventType", "page_view"},
            {"currentUrl", "/page/" + std::to_string(i)},
        };
        // Returns at once, whatever the collector is doing.
        if (dispatcher->submit(std::move(event), "203.0.113.7", i) != velmora_dispatcher::accepted) {
            std::fprintf(stderr, "event %d was not accepted\n", i);
            return 1;
        }
    }
    std::printf("5 events accepted; waiting up to 30 s for the collector\n");
    std::fflush(stdout);

    bool all_sent = dispatcher->flush(std::chrono::seconds(30));
    auto c = dispatcher->stats();
    std::printf("delivered %llu, retried %llu, pending %llu\n",
                static_cast<unsigned long long>(c.delivered),
                static_cast<unsigned long long>(c.retried),
                static_cast<unsigned long long>(c.pending));
    dispatcher->shutdown(std::chrono::seconds(2));
    return all_sent ? 0 : 1;
}
