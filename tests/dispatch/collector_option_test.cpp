// options.collector: the dispatcher pointed at another collector without a
// second build, and what start() refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dispatch/collector_address.h"
#include "switch_collector.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::collector_address;
using velmora_detail::parse_collector_address;

TEST(CollectorAddress, ReadsHostAndPort) {
    const struct {
        const char* text;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"staging.example.com", "staging.example.com", 80},
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"relay:065535", "relay", 65535},
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 80},
        {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        collector_address a;
        std::string why;
        ASSERT_TRUE(parse_collector_address(c.text, 80, a, why)) << why;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
    }
}

TEST(CollectorAddress, RefusesWhatCannotBeReached) {
    const struct {
        const char* text;
        const char* reason;  // part of the line
    } cases[] = {
        {":8080", "has no host"},
        {"[]:8080", "has no host"},
        {"host:", "not a number from 1 to 65535"},
        {"host:0", "not a number from 1 to 65535"},
        {"host:65536", "not a number from 1 to 65535"},
        {"host:80x", "not a number from 1 to 65535"},
        {"host:-1", "not a number from 1 to 65535"},
        {"::1", "IPv6 address goes in brackets"},
        {"fe80::1:8080", "IPv6 address goes in brackets"},
        {"[::1", "does not close"},
        {"[::1]8080", "other than ':port'"},
        {"[example.com]:80", "no IPv6 address"},
        {"[1.2.3.4]", "no IPv6 address"},
        {"http://host", "not a number from 1 to 65535"},
        {"host/path", "not a host name"},
        {"a b", "not a host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        collector_address a;
        std::string why;
        EXPECT_FALSE(parse_collector_address(c.text, 80, a, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
}

// The public start(): delivered to options.collector, not to the built-in
// endpoint, with the Host header naming the collector given.
TEST(CollectorOption, DeliversToTheCollectorGiven) {
    velmora_test::switch_collector c;
    velmora_dispatcher::options o;
    o.collector = "127.0.0.1:" + std::to_string(c.endpoint().port);
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.max_in_flight = 16;
    auto d = velmora_dispatcher::start(o);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->submit({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}}, nullptr, 1),
              velmora_dispatcher::accepted);
    EXPECT_TRUE(d->flush(10s));
    d->shutdown(1s);
    EXPECT_EQ(d->stats().delivered, 1u);
    ASSERT_EQ(c.request_count(), 1u);
    EXPECT_NE(c.requests()[0].find("\nHost: " + o.collector + "\n"), std::string::npos) << c.requests()[0];
}

TEST(CollectorOption, StartRefusesWithOneLine) {
    for (const char* bad : {"host:0", ":80", "::1", "[::1"}) {
        SCOPED_TRACE(bad);
        velmora_dispatcher::options o;
        o.collector = bad;
        std::string lines;
        o.diagnostics = [&lines](std::string_view line) { lines += std::string(line) + "\n"; };
        EXPECT_EQ(velmora_dispatcher::start(o), nullptr);
        EXPECT_EQ(lines.rfind("Dispatch Error:collector '" + std::string(bad) + "' ", 0), 0u) << lines;
        EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
    }
}

}  // namespace
