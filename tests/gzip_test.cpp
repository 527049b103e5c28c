/*
 * Checks compression by unpacking its output again, by bounding its size on repetitive text, and
 * by comparing two ways of producing it. velmora::gzip replaces the string it is given and returns
 * the new length, so the tests keep the input apart to compare with. The last test feeds equal
 * copies to that function and to one long-lived compressor.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gunzip.h"
#include "delivery/compress.h"
#include "velmora.h"

namespace {

using velmora_test::gunzip_single_member;

TEST(Gzip, RoundTripsAsOneMember) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::string random_bytes(200000, '\0');
    for (auto& c : random_bytes) c = static_cast<char>(rng());
    std::string repetitive;
    for (int i = 0; i < 20000; ++i) repetitive += "a=app&b=cookie&e=click&";
    const std::string inputs[] = {
        "",
        "a",
        "quotes ' \" backslash \\ dollar $HOME `cmd` $(cmd) ; | & > < * ? ~ # !\nnew line\n",
        std::string("\0\0nul\0", 6),
        std::string(2048, 'x'),
        std::string(2049, 'y'),
        repetitive,     // about 460 KB: beyond the largest window
        random_bytes,   // incompressible: output larger than one read chunk
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        std::string payload = input;
        std::int32_t n = velmora::gzip(payload);
        ASSERT_GT(n, 0);
        EXPECT_EQ(static_cast<std::size_t>(n), payload.size());
        // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
        ASSERT_GE(payload.size(), 18u);
        EXPECT_EQ(payload.substr(0, 3), "\x1f\x8b\x08");  // gzip magic, deflate
        auto back = gunzip_single_member(payload);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, input);
    }
}

TEST(Gzip, CompressesTheRepetitiveEventText) {
    std::string payload;
    for (int i = 0; i < 100; ++i) payload += "a=app&b=cookie&c=&e=click&f=/home&g=&i=&j=&";
    std::int32_t n = velmora::gzip(payload);
    EXPECT_GT(n, 0);
    // The input is 100 copies of 43 characters, 4300 bytes in all.
    EXPECT_LT(n, 200);
}

}  // namespace

TEST(Gzip, AKeptStateGivesTheSameBytes) {
    // Sizes across window boundaries, in an order that both reuses the state
    // and makes it anew; the same bytes as velmora::gzip each time.
    velmora_detail::compressor z;
    std::string seed = "a=vk_live&b=c1f7e2a4&e=pageview&f=https%3A%2F%2Fshop.example.com&";
    // Equal neighbours such as 700, 700 repeat a size, while 40000 then 13 drops sharply, so
    // leftovers from a larger input would show.
    for (std::size_t size : {0u, 1u, 700u, 700u, 2048u, 2049u, 700u, 40000u, 40000u, 13u, 100000u}) {
        std::string payload;
        while (payload.size() < size) payload += seed + std::to_string(payload.size()) + "&";
        // The loop appends whole pieces and overshoots, so this cuts to the exact size; for 0 it
        // never runs and the payload stays empty.
        payload.resize(size);
        std::string expected = payload, kept = payload;
        std::int32_t n = velmora::gzip(expected);
        ASSERT_GT(n, 0);
        EXPECT_EQ(z.gzip(kept), n) << size;
        EXPECT_EQ(kept, expected) << size;
    }
}
