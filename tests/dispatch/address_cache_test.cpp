// The dispatcher's cached address of its collector: kept between events, and
// dropped after a connect failure, so that a collector that moved is found
// again.  The name is resolved by this executable's own getaddrinfo, which
// the library's calls reach first (names other than test_name go on to the
// system's resolver).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dispatch/dispatcher.h"
#include "switch_collector.h"
#include "velmora_dispatch.h"

namespace {

constexpr const char* test_name = "collector.pins.invalid";
// The port the name leads to (in network order), and the lookups made of it.
std::atomic<std::uint16_t> current_port{0};
std::atomic<int> lookups{0};

struct answer {
    addrinfo info;
    sockaddr_in address;
};

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (node == nullptr || std::strcmp(node, test_name) != 0) {
        using real_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
        static auto real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getaddrinfo"));
        return real(node, service, hints, res);
    }
    lookups.fetch_add(1);
    auto* a = static_cast<answer*>(std::calloc(1, sizeof(answer)));
    if (a == nullptr) return EAI_MEMORY;
    a->address.sin_family = AF_INET;
    a->address.sin_port = current_port.load();
    a->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->info.ai_family = AF_INET;
    a->info.ai_socktype = SOCK_STREAM;
    a->info.ai_addrlen = sizeof a->address;
    a->info.ai_addr = reinterpret_cast<sockaddr*>(&a->address);
    a->info.ai_canonname = const_cast<char*>(test_name);  // marks an answer of ours
    *res = &a->info;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* ai) {
    if (ai != nullptr && ai->ai_canonname == test_name) {
        std::free(ai);  // info is the first member of answer
        return;
    }
    using real_t = void (*)(addrinfo*);
    static auto real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "freeaddrinfo"));
    real(ai);
}

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

TEST(AddressCache, AConnectFailureDropsTheCachedAddress) {
    switch_collector c, moved;
    current_port = htons(c.endpoint().port);
    lookups = 0;
    dispatcher::options o;
    o.workers = 1;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start({test_name, c.endpoint().port}, o);
    ASSERT_NE(d, nullptr);

    // Resolved once, then kept: the name leads elsewhere now, and the
    // events still go to the address resolved first.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(d->flush(5s));
        current_port = htons(moved.endpoint().port);
    }
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(c.request_count(), 3u);

    // The collector stops listening: after the connect fails, the next
    // attempt looks the name up again and finds the collector where it went.
    c.set(collector_mode::refuse);
    ASSERT_EQ(d->submit(event(3), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(5s)) << "the dispatcher kept the address that failed";
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_EQ(moved.request_count(), 1u);
    d->shutdown(100ms);
    testing::internal::GetCapturedStderr();
}

}  // namespace
