#include <gtest/gtest.h>

#include <string>

#include "delivery/request.h"

namespace {

using velmora_detail::endpoint;
using velmora_detail::request_bytes;
using velmora_detail::request_head;

const endpoint collector{"collector.example", 80};

struct head_case {
    const char* name;
    // Null and "" both leave the Vlm-Forward-Ip line out, as does text under seven characters.
    const char* forward_ip;
    std::int32_t tp;
    std::string body;
    std::string expected;
};

TEST(Request, BytesOnTheWire) {
    // The explicit length keeps all four bytes; built from the bare literal, the string would stop
    // at the first NUL and hold only "x".
    const std::string nul_body("x\0y\0", 4);
    const head_case cases[] = {
        {"plain", nullptr, 7, "hello",
         "POST /zqt.fcgi?tp=7 HTTP/1.1\nHost: collector.example\nContent-Type: text/plain\n"
         "Content-Length: 5\n\nhello\n\n"},
        {"empty forward_ip", "", 0, "b",
         "POST /zqt.fcgi?tp=0 HTTP/1.1\nHost: collector.example\nContent-Type: text/plain\n"
         "Content-Length: 1\n\nb\n\n"},
        {"six characters are not sent", "1.2.34", 1, "b",
         "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: collector.example\nContent-Type: text/plain\n"
         "Content-Length: 1\n\nb\n\n"},
        {"seven characters are", "1.2.3.4", 1, "b",
         "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: collector.example\nVlm-Forward-Ip: 1.2.3.4\n"
         "Content-Type: text/plain\nContent-Length: 1\n\nb\n\n"},
        {"negative tp", nullptr, -5, "b",
         "POST /zqt.fcgi?tp=-5 HTTP/1.1\nHost: collector.example\nContent-Type: text/plain\n"
         "Content-Length: 1\n\nb\n\n"},
        {"extreme tp", nullptr, INT32_MIN, "",
         "POST /zqt.fcgi?tp=-2147483648 HTTP/1.1\nHost: collector.example\n"
         "Content-Type: text/plain\nContent-Length: 0\n\n\n\n"},
        {"empty body", nullptr, 2147483647, "",
         "POST /zqt.fcgi?tp=2147483647 HTTP/1.1\nHost: collector.example\n"
         "Content-Type: text/plain\nContent-Length: 0\n\n\n\n"},
        {"body with NUL bytes", "2001:db8::1", 3, nul_body,
         "POST /zqt.fcgi?tp=3 HTTP/1.1\nHost: collector.example\nVlm-Forward-Ip: 2001:db8::1\n"
         "Content-Type: text/plain\nContent-Length: 4\n\n" + nul_body + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_head h{&collector, c.forward_ip, c.tp, static_cast<std::int32_t>(c.body.size())};
        EXPECT_EQ(request_bytes(h, c.body.data()), c.expected);
        // The 2 stands for the newlines after the body, which Content-Length leaves out: "hello"
        // is announced as 5 bytes, yet 7 follow the head.
        EXPECT_EQ(velmora_detail::head_size(h) + c.body.size() + 2, c.expected.size());
    }
}

TEST(Request, HostNamesItsPortUnlessItIs80AndBracketsAnIPv6Address) {
    const struct {
        endpoint to;
        const char* host_line;
    } cases[] = {
        {{"127.0.0.1", 8080}, "Host: 127.0.0.1:8080"},
        {{"127.0.0.1", 80}, "Host: 127.0.0.1"},
        {{"::1", 8080}, "Host: [::1]:8080"},
        {{"2001:db8::7", 80}, "Host: [2001:db8::7]"},
    };
    for (const auto& c : cases) {
        request_head h{&c.to, nullptr, 1, 0};
        const std::string want = std::string("POST /zqt.fcgi?tp=1 HTTP/1.1\n") + c.host_line +
                                 "\nContent-Type: text/plain\nContent-Length: 0\n\n\n\n";
        EXPECT_EQ(request_bytes(h, nullptr), want);
        EXPECT_EQ(velmora_detail::head_size(h) + 2, want.size()) << c.host_line;
    }
}

TEST(Request, ForwardIpWithControlBytesIsRefused) {
    // Each of these has at least seven characters, so its length alone would let it be sent.
    // "a\x1b[0m...." has nine and is refused, while its first five characters alone pass below.
    for (const char* bad : {"1.2.3.4\r\nX-Evil: 1", "1.2.3.4\n", "\r1.2.3.4", "1.2.3.4\x7f", "a\x1b[0m....",
                            "1.2.3.4\x1f"})
        EXPECT_FALSE(velmora_detail::forward_ip_is_clean(bad)) << bad;
    // TAB is allowed in a field value; what is never sent (6 characters or
    // fewer) is never refused.
    for (const char* good : {"", "1.2.3.4", "2001:db8::1", "unknown, 10.0.0.1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                             "\t1.2.3.4", "1.2.3.4\t", "\n", "1\r\n", "a\x1b[0m", "\x7f\x7f\x7f\x7f\x7f\x7f"})
        EXPECT_TRUE(velmora_detail::forward_ip_is_clean(good)) << good;
    EXPECT_TRUE(velmora_detail::forward_ip_is_clean(nullptr));
}

}  // namespace
