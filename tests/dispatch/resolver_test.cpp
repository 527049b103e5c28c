// The dispatcher's resolver: its policy as plain functions (a table of
// cases each), and the resolver itself against a fake DNS server on
// loopback (every address, TTL, a failed re-lookup, cancel).
#include "dispatch/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "fake_dns.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::address_slot;
using velmora_detail::peer_address;
using velmora_detail::resolver;
using velmora_test::fake_dns;
using clock_type = std::chrono::steady_clock;

std::string text(const peer_address& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.storage.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        // The port is stored in network byte order, hence ntohs before it is printed.
        return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// Keeps the order of the list but drops failures and retry_at; tests that care about backoff read
// the slots themselves.
std::vector<std::string> texts(const std::vector<address_slot>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(text(s.at));
    return out;
}

// A host that does not parse is reported but does not stop the test, since a gtest ASSERT cannot
// be used in a function that returns a value.
peer_address literal(const char* host, std::uint16_t port = 80) {
    peer_address a;
    EXPECT_TRUE(velmora_detail::numeric_address(host, port, a)) << host;
    return a;
}

// Both ends are checked on and just past the limit: 300 stays 300 while 301 comes down to it, and
// zero or negative TTLs rise to 1, which keeps a resolver from looking up in a tight loop.
TEST(ResolverPolicy, TtlIsClampedToOneSecondAndFiveMinutes) {
    const struct {
        long ttl;
        long seconds;
    } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {42, 42}, {300, 300}, {301, 300}, {86400, 300}};
    for (const auto& c : cases)
        EXPECT_EQ(velmora_detail::refresh_after(c.ttl).count(), c.seconds) << "ttl " << c.ttl;
}

// The wait is 1000 ms doubled for each failure after the first: 5 failures give 1000 * 16 = 16000,
// and a sixth would give 32000 but is held at 30000. The row with 1000 failures checks that so
// long a run of doublings still ends at the cap instead of overflowing.
TEST(ResolverPolicy, AFailedAddressBacksOffDoublingToThirtySeconds) {
    const struct {
        unsigned failures;
        long ms;
    } cases[] = {{0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {7, 30000}, {1000, 30000}};
    for (const auto& c : cases)
        EXPECT_EQ(velmora_detail::address_backoff(c.failures).count(), c.ms) << c.failures << " failures";
}

// The time is passed in, so the cases are exact and need no sleeping. A slot whose retry_at has
// passed is usable again although its failures count is not zero, and an empty list yields
// SIZE_MAX, which a caller must check before indexing.
TEST(ResolverPolicy, TheNextAddressIsTheFirstNotBackingOffElseTheSoonestBack) {
    const auto t0 = clock_type::now();
    const auto a = literal("127.0.0.2"), b = literal("127.0.0.3"), c = literal("::1");
    const struct {
        const char* what;
        std::vector<address_slot> list;
        std::size_t want;
    } cases[] = {
        {"empty", {}, SIZE_MAX},
        {"none failed: the first", {{a, 0, {}}, {b, 0, {}}}, 0},
        {"the first backing off: the next", {{a, 1, t0 + 1s}, {b, 0, {}}, {c, 0, {}}}, 1},
        {"the first back from its backoff", {{a, 1, t0 - 1ms}, {b, 0, {}}}, 0},
        {"two backing off: the third", {{a, 1, t0 + 1s}, {b, 2, t0 + 2s}, {c, 0, {}}}, 2},
        {"all backing off: the soonest back", {{a, 3, t0 + 4s}, {b, 1, t0 + 1s}, {c, 2, t0 + 2s}}, 1},
    };
    for (const auto& k : cases) EXPECT_EQ(velmora_detail::next_address(k.list, t0), k.want) << k.what;
}

// The old list is {a, b} and the answer {c, a}: b goes because the answer lacks it, c comes in
// first with no failures, and a moves to second place with its 2 failures and retry time. Without
// that carry-over, every refresh would make a dead address look fresh.
TEST(ResolverPolicy, ANewAnswerKeepsItsOrderAndWhatIsKnownOfEachAddress) {
    const auto t0 = clock_type::now();
    const auto a = literal("127.0.0.2"), b = literal("127.0.0.3"), c = literal("::1");
    auto merged = velmora_detail::merge_answer({{a, 2, t0 + 2s}, {b, 0, {}}}, {c, a});
    ASSERT_EQ(texts(merged), (std::vector<std::string>{"[::1]:80", "127.0.0.2:80"}));
    EXPECT_EQ(merged[0].failures, 0u);
    EXPECT_EQ(merged[1].failures, 2u) << "an address that failed is still backing off";
    EXPECT_EQ(merged[1].retry_at, t0 + 2s);
}

// The bracketed form and the form with a port, which text() itself prints, are refused as hosts:
// the port is a separate argument.
TEST(ResolverPolicy, NumericHostsAreIPv4AndIPv6LiteralsOnly) {
    const struct {
        const char* host;
        bool numeric;
        const char* as;
    } cases[] = {{"127.0.0.1", true, "127.0.0.1:8080"}, {"::1", true, "[::1]:8080"},
                 {"fe80::1", true, "[fe80::1]:8080"},   {"collector.example", false, ""},
                 {"[::1]", false, ""},                   {"127.0.0.1:80", false, ""},
                 {"", false, ""}};
    for (const auto& c : cases) {
        peer_address a;
        EXPECT_EQ(velmora_detail::numeric_address(c.host, 8080, a), c.numeric) << c.host;
        if (c.numeric) {
            EXPECT_EQ(text(a), c.as);
        }
    }
}

// A resolver of a name on the fake server, its thread started and stopped.
struct running_resolver {
    // The server list is set only around open(), so the resolver has to take it in there; the
    // lookups made by run() come after the second call. The thread starts last, once the resolver
    // is open.
    explicit running_resolver(const std::string& name, const fake_dns& dns, std::uint16_t port = 80)
        : r(name, port) {
        velmora_detail::resolver_servers_for_tests(dns.server());
        std::string error;
        EXPECT_TRUE(r.open(error)) << error;
        velmora_detail::resolver_servers_for_tests("");
        // The thread holds `this`, so the object must stay where it was built.
        thread = std::thread([this] { r.run([this] { first_ended.store(true); }); });
    }
    // Cancel comes before join, because run() goes on refreshing and join would otherwise wait for
    // it. The join is needed too: destroying a joinable std::thread ends the process.
    ~running_resolver() {
        r.cancel();
        thread.join();
    }
    // Waits (bounded) until `done` holds.
    template <class F>
    bool wait_for(F done, std::chrono::milliseconds limit = 5s) {
        auto until = clock_type::now() + limit;
        while (!done()) {
            if (clock_type::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    resolver r;
    // Set on the resolver's thread and polled from the test's, hence atomic. It is set when the
    // first lookup ends, whether or not that lookup found an address.
    std::atomic<bool> first_ended{false};
    std::thread thread;
};

TEST(Resolver, KeepsEveryAddressInOrderAndRotatesOnConnectFailures) {
    fake_dns dns;
    dns.set("multi.velmora.test", {"127.0.0.2", "127.0.0.3", "::1"});
    running_resolver rr("multi.velmora.test", dns, 8080);
    ASSERT_TRUE(rr.wait_for([&] { return rr.first_ended.load(); }));
    EXPECT_TRUE(rr.r.ready());
    auto list = texts(rr.r.addresses());
    // IPv4 and IPv6 together; the IPv4 ones in the order the server gave them.
    ASSERT_EQ(list.size(), 3u);
    // Only the relative order of the two IPv4 addresses is checked; ::1 may stand anywhere in the
    // list.
    auto two = std::find(list.begin(), list.end(), "127.0.0.2:8080");
    auto three = std::find(list.begin(), list.end(), "127.0.0.3:8080");
    ASSERT_NE(two, list.end());
    ASSERT_NE(three, list.end());
    EXPECT_LT(two, three);
    EXPECT_NE(std::find(list.begin(), list.end(), "[::1]:8080"), list.end());

    // Each connect failure moves on to the next address; when all have
    // failed, the one back soonest.
    peer_address at;
    velmora_detail::exchange_outcome o;
    // One time serves for all three failures, so the three addresses back off equally long.
    auto now = clock_type::now();
    std::vector<std::string> used;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rr.r.choose(at, o), resolver::pick::address);
        used.push_back(text(at));
        EXPECT_EQ(rr.r.connect_failed(at, now), i < 2) << "another address to try after " << i + 1;
    }
    EXPECT_EQ(used, list) << "each address once, in order";
    // All three have failed once at the same `now`, so none is back sooner than another and the
    // tie goes to the first in the list.
    ASSERT_EQ(rr.r.choose(at, o), resolver::pick::address);
    EXPECT_EQ(text(at), list[0]);
    // A success clears the address's backoff.
    rr.r.connect_succeeded(at);
    EXPECT_EQ(rr.r.addresses()[0].failures, 0u);
}

TEST(Resolver, LooksUpAgainAtTheTtlAndAFailedLookupKeepsTheAddresses) {
    fake_dns dns;
    dns.set("ttl.velmora.test", {"127.0.0.2"}, 1);
    running_resolver rr("ttl.velmora.test", dns);
    ASSERT_TRUE(rr.wait_for([&] { return !rr.r.addresses().empty(); }));
    // The name moves: found again once its TTL of 1 s has run out.
    dns.set("ttl.velmora.test", {"127.0.0.3"}, 1);
    // Polled, because the old answer may still stand until its TTL ends. Requiring exactly one
    // address shows that the new answer replaced the old one and was not added to it.
    ASSERT_TRUE(rr.wait_for([&] {
        auto l = rr.r.addresses();
        return l.size() == 1 && text(l[0].at) == "127.0.0.3:80";
    })) << "the answer was kept past its TTL";

    // The server fails from now on: the address stays.
    dns.set_mode(fake_dns::mode::servfail);
    const unsigned asked = dns.questions();
    // Two more questions are awaited, so one that was just arriving when the mode changed cannot
    // end the wait by itself.
    ASSERT_TRUE(rr.wait_for([&] { return dns.questions() > asked + 1; })) << "no lookup after the TTL";
    std::this_thread::sleep_for(100ms);  // the failed answer has been taken in
    auto l = rr.r.addresses();
    ASSERT_EQ(l.size(), 1u) << "a failed lookup dropped the address that works";
    EXPECT_EQ(text(l[0].at), "127.0.0.3:80");
    peer_address at;
    velmora_detail::exchange_outcome o;
    EXPECT_EQ(rr.r.choose(at, o), resolver::pick::address);
}

// The name is never given to the fake server. Once the first lookup has ended without an address,
// choose() turns from waiting to failed and fills in the outcome that describe() puts into words.
TEST(Resolver, ANameWithNoAddressFailsAsTheBlockingPathWouldSayIt) {
    fake_dns dns;
    running_resolver rr("nowhere.velmora.test", dns);
    ASSERT_TRUE(rr.wait_for([&] { return rr.first_ended.load(); }));
    peer_address at;
    velmora_detail::exchange_outcome o;
    EXPECT_EQ(rr.r.choose(at, o), resolver::pick::failed);
    EXPECT_EQ(o.failed, velmora_detail::failed_step::resolve);
    EXPECT_EQ(velmora_detail::describe(o), "Gethostname error, Name or service not known\n");
}

// The resolver is held by a unique_ptr so that its destructor, which cancels and joins, can be run
// at a chosen moment and timed.
TEST(Resolver, WaitsForTheFirstLookupAndCancelEndsOneThatNeverAnswers) {
    fake_dns dns;
    dns.set_mode(fake_dns::mode::silent);
    auto rr = std::make_unique<running_resolver>("silent.velmora.test", dns);
    // A question has reached the server, so the cancel interrupts a lookup in progress and not a
    // thread that has yet to begin one.
    ASSERT_TRUE(rr->wait_for([&] { return dns.questions() > 0; }));
    peer_address at;
    velmora_detail::exchange_outcome o;
    EXPECT_EQ(rr->r.choose(at, o), resolver::pick::waiting);
    EXPECT_FALSE(rr->r.ready());
    const auto t0 = clock_type::now();
    rr.reset();  // cancel and join
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    EXPECT_LE(took, velmora_test::within(0ms, 50ms)) << took.count() << " ms";
}

TEST(Resolver, ALookupThatIsNeverAnsweredEndsWithinItsLimit) {
    fake_dns dns;
    dns.set_mode(fake_dns::mode::silent);
    // Taken before the resolver is built, so the measured time also covers opening it and starting
    // its thread.
    const auto t0 = clock_type::now();
    running_resolver rr("silent.velmora.test", dns);
    // The wait allows 5 s more than the limit under test, so a lookup that ends somewhat late
    // fails on the measured time below, which says by how much.
    ASSERT_TRUE(rr.wait_for([&] { return rr.first_ended.load(); }, resolver::lookup_limit + 5s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    EXPECT_LE(took, velmora_test::within(resolver::lookup_limit, 100ms)) << took.count() << " ms";
    peer_address at;
    velmora_detail::exchange_outcome o;
    EXPECT_EQ(rr.r.choose(at, o), resolver::pick::failed);
    // Silence is reported as a temporary failure, unlike the unknown name above, which gets "Name
    // or service not known".
    EXPECT_EQ(velmora_detail::describe(o), "Gethostname error, Temporary failure in name resolution\n");
}

// The resolver is used without open() or a thread: a literal address is ready from construction,
// and choose() hands it out before run() is called.
TEST(Resolver, ANumericHostIsNeverLookedUp) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        // The count is compared with its value at the start of each round, so lookups made by
        // earlier tests do not matter.
        const auto before = velmora_detail::resolver_lookups_started();
        resolver r(host, 443);
        EXPECT_TRUE(r.numeric()) << host;
        EXPECT_TRUE(r.ready()) << host;
        peer_address at;
        velmora_detail::exchange_outcome o;
        ASSERT_EQ(r.choose(at, o), resolver::pick::address) << host;
        EXPECT_EQ(text(at), std::string(host[0] == ':' ? "[::1]" : host) + ":443");
        r.run([] {});  // returns at once: nothing to look up
        EXPECT_EQ(velmora_detail::resolver_lookups_started(), before) << host;
    }
}

}  // namespace
