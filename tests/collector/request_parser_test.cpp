#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "collector.h"
#include "delivery/request.h"

namespace velmora_collector {
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_status. The names are indexed by enumerator value: their order has to follow the enum, and
// a new status needs a name here.
void PrintTo(parse_status s, std::ostream* os) {
    const char* names[] = {"incomplete", "complete", "malformed", "too_large"};
    *os << names[static_cast<int>(s)];
}
}  // namespace velmora_collector

namespace {

using velmora_collector::limits;
using velmora_collector::parse_status;
using velmora_collector::request_parser;

// Lives at namespace scope because request_head takes its address.
const velmora_detail::endpoint local{"127.0.0.1", 8080};

// The request exactly as the library writes it.
std::string library_request(const std::string& body, const char* forward_ip = "203.0.113.7", std::int32_t tp = 1) {
    // The length travels in the head and the body goes as a bare pointer, so a body with NUL bytes
    // is not cut short.
    velmora_detail::request_head head{&local, forward_ip, tp, static_cast<std::int32_t>(body.size())};
    return velmora_detail::request_bytes(head, body.data());
}

// Adds the length and the blank line, so lines must end in a line feed and carry no Content-Length
// of its own. The default body gives "Content-Length: 3", a blank line and "xyz".
std::string head_with(const std::string& lines, const std::string& body = "xyz") {
    return lines + "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

// A request the parser must accept, with the values it must report. trailing tells the test where
// the body ends, which is the point where the status has to turn complete.
struct good_case {
    const char* name;
    std::string bytes;
    std::int32_t tp;
    const char* forward_ip;  // null: no header
    std::string body;
    std::size_t trailing;    // CR/LF bytes after the body
};

std::vector<good_case> good_cases() {
    // The 13 bytes take in the literal's own terminating NUL: 2 + 2 + 7 + 1 + 1. NULs in the
    // middle and at the end show that the body is handled by length.
    const std::string nul_body("\x1f\x8b\0\0payload\0", 13);
    // The last two entries are not in the library's style: CRLF line ends with four trailing
    // bytes, and an absolute target, HTTP/1.0, lower-case header names and blanks around a value.
    // All must pass without a note.
    return {
        {"library, forwarded address", library_request("body"), 1, "203.0.113.7", "body", 2},
        {"library, no address", library_request("body", nullptr, 7), 7, nullptr, "body", 2},
        {"library, negative tp", library_request("b", nullptr, -5), -5, nullptr, "b", 2},
        {"library, extreme tp", library_request("b", nullptr, INT32_MIN), INT32_MIN, nullptr, "b", 2},
        {"library, NUL bytes in the body", library_request(nul_body), 1, "203.0.113.7", nul_body, 2},
        {"library, empty body", library_request(""), 1, "203.0.113.7", "", 2},
        {"CRLF head, CRLF trailer",
         "POST /zqt.fcgi?tp=3 HTTP/1.1\r\nHost: x\r\nVlm-Forward-Ip: 198.51.100.9\r\n"
         "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody\r\n\r\n",
         3, "198.51.100.9", "body", 4},
        {"no trailing line feeds", head_with("POST /zqt.fcgi?tp=0 HTTP/1.1\nHost: x\nContent-Type: text/plain\n"), 0,
         nullptr, "xyz", 0},
        {"HTTP/1.0, absolute target, blanks around values",
         head_with("POST http://127.0.0.1:8080/zqt.fcgi?tp=9 HTTP/1.0\nhost: x\nvlm-forward-ip:  1.2.3.4 \n"
                   "content-type: TEXT/PLAIN\n"),
         9, "1.2.3.4", "xyz", 0},
    };
}

TEST(RequestParser, AcceptsGoodRequestsHoweverTheyAreSplit) {
    for (const auto& c : good_cases()) {
        SCOPED_TRACE(c.name);
        // Whole, one byte at a time, and cut in two at every position.
        std::vector<std::vector<std::size_t>> splits = {{}, {}};
        // splits[0] stays empty, meaning one single feed(), and splits[1] cuts after each byte.
        // With the single cuts added below, a request of n bytes is parsed n + 1 times.
        for (std::size_t i = 1; i < c.bytes.size(); ++i) splits[1].push_back(i);
        for (std::size_t i = 1; i < c.bytes.size(); ++i) splits.push_back({i});
        for (const auto& cuts : splits) {
            request_parser p;
            std::size_t from = 0;
            const std::size_t body_end = c.bytes.size() - c.trailing;
            for (std::size_t cut : cuts) {
                // The status must change exactly when the last body byte arrives, neither earlier
                // nor only after the trailing line feeds. For the library's "body" request that is
                // two bytes before its end.
                ASSERT_EQ(p.feed(c.bytes.data() + from, cut - from),
                          cut < body_end ? parse_status::incomplete : parse_status::complete)
                    << "cut at " << cut << ": " << p.reason();
                from = cut;
            }
            // Cuts are always smaller than the size, so at least one byte is left for this call.
            ASSERT_EQ(p.feed(c.bytes.data() + from, c.bytes.size() - from), parse_status::complete) << p.reason();
            const auto& r = p.result();
            EXPECT_EQ(r.tp, c.tp);
            EXPECT_EQ(r.forward_ip.has_value(), c.forward_ip != nullptr);
            if (c.forward_ip) {
                EXPECT_EQ(*r.forward_ip, c.forward_ip);
            }
            EXPECT_EQ(r.body, c.body);
            // googletest evaluates the streamed message only on failure, when notes has a first
            // element.
            EXPECT_TRUE(r.notes.empty()) << r.notes.front();
            // 0 means there is no error to reply with; refusals give 400 or 413.
            EXPECT_EQ(p.http_status(), 0);
            // Line feeds fed after the body completed the request are not taken.
            EXPECT_GE(p.bytes_seen(), body_end);
            if (cuts.empty()) {
                EXPECT_EQ(p.bytes_seen(), c.bytes.size());
            }
        }
    }
}

TEST(RequestParser, TrailingLineFeedsMayArriveLater) {
    std::string bytes = library_request("body");
    request_parser p;
    // Holds back the two line feeds the library writes after the body. The request is complete
    // without them, so a caller need not wait for them.
    ASSERT_EQ(p.feed(bytes.data(), bytes.size() - 2), parse_status::complete);
    EXPECT_EQ(p.feed("\n\n", 2), parse_status::complete);
}

// A request that must be refused. The reason is matched as a part, so the wording around it may
// change.
struct broken_case {
    const char* name;
    std::string bytes;
    parse_status status;
    const char* reason;  // part of reason()
};

TEST(RequestParser, RefusesBrokenRequestsWithAReason) {
    // Correct building blocks, so that each case has a single flaw and the reason found is the one
    // meant, not that of an earlier check.
    const std::string ok_headers = "Host: x\nContent-Type: text/plain\n";
    const std::string line = "POST /zqt.fcgi?tp=1 HTTP/1.1\n";
    // Several cases sit just past a boundary. 2147483648 is one more than the largest 32-bit
    // value, and 1048577 is one byte over the body limit. Five line feeds after the body are
    // refused, while the four CR and LF bytes among the good cases pass. Neither oversized request
    // is whole: one has no blank line and the other no body, so both must be refused before the
    // rest arrives.
    const broken_case cases[] = {
        {"GET", head_with("GET /zqt.fcgi?tp=1 HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "method GET, expected POST"},
        {"other path", head_with("POST /collect?tp=1 HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "path \"/collect\", expected /zqt.fcgi"},
        {"no query", head_with("POST /zqt.fcgi HTTP/1.1\n" + ok_headers), parse_status::malformed, "no tp"},
        {"no tp", head_with("POST /zqt.fcgi?x=1 HTTP/1.1\n" + ok_headers), parse_status::malformed, "no tp"},
        {"tp not a number", head_with("POST /zqt.fcgi?tp=abc HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "not a 32-bit decimal"},
        {"tp empty", head_with("POST /zqt.fcgi?tp= HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "not a 32-bit decimal"},
        {"tp leading zero", head_with("POST /zqt.fcgi?tp=01 HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "not a 32-bit decimal"},
        {"tp beyond 32 bits", head_with("POST /zqt.fcgi?tp=2147483648 HTTP/1.1\n" + ok_headers),
         parse_status::malformed, "not a 32-bit decimal"},
        {"tp twice", head_with("POST /zqt.fcgi?tp=1&tp=2 HTTP/1.1\n" + ok_headers), parse_status::malformed,
         "more than once"},
        {"HTTP/2", head_with("POST /zqt.fcgi?tp=1 HTTP/2.0\n" + ok_headers), parse_status::malformed,
         "expected HTTP/1.1"},
        {"no Host", head_with(line + "Content-Type: text/plain\n"), parse_status::malformed, "no Host"},
        {"two Hosts", head_with(line + "Host: a\n" + ok_headers), parse_status::malformed, "more than one Host"},
        {"two forwarded addresses",
         head_with(line + ok_headers + "Vlm-Forward-Ip: 1.2.3.4\nVlm-Forward-Ip: 5.6.7.8\n"),
         parse_status::malformed, "more than one Vlm-Forward-Ip"},
        {"no Content-Length", line + ok_headers + "\nxyz", parse_status::malformed, "no Content-Length"},
        {"chunked", line + ok_headers + "Transfer-Encoding: chunked\n\n3\nxyz\n0\n\n", parse_status::malformed,
         "Transfer-Encoding"},
        {"Content-Length not a number", line + ok_headers + "Content-Length: 3x\n\nxyz", parse_status::malformed,
         "malformed request"},
        {"Content-Length twice", line + ok_headers + "Content-Length: 3\nContent-Length: 3\n\nxyz",
         parse_status::malformed, "malformed request"},
        {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", parse_status::malformed, "malformed request"},
        {"NUL in a header", head_with(line + ok_headers + std::string("X: a\0b\n", 7)), parse_status::malformed,
         "malformed request"},
        {"body longer than Content-Length", head_with(line + ok_headers) + "\n\nmore", parse_status::malformed,
         "bytes after the Content-Length body"},
        {"a second request after the body", head_with(line + ok_headers) + "\n\n" + head_with(line + ok_headers),
         parse_status::malformed, "bytes after the Content-Length body"},
        {"too many line feeds after the body", head_with(line + ok_headers) + "\n\n\n\n\n", parse_status::malformed,
         "bytes after the Content-Length body"},
        {"head too large", line + ok_headers + "X-Pad: " + std::string(9000, 'p') + "\n", parse_status::too_large,
         "head larger than the limit of 8192 bytes"},
        {"body too large", line + ok_headers + "Content-Length: 1048577\n\n", parse_status::too_large,
         "Content-Length 1048577 is larger than the limit of 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_parser p;
        EXPECT_EQ(p.feed(c.bytes.data(), c.bytes.size()), c.status);
        // Only size gives 413; all other refusals give 400.
        EXPECT_EQ(p.http_status(), c.status == parse_status::too_large ? 413 : 400);
        EXPECT_NE(p.reason().find(c.reason), std::string::npos) << p.reason();
        // A final status stays, whatever follows.
        EXPECT_EQ(p.feed("POST", 4), c.status);
        // Closing the connection must not replace the first verdict with one about an early end.
        EXPECT_EQ(p.finish(), c.status);
    }
}

TEST(RequestParser, TheConnectionClosingEarlyIsMalformed) {
    const std::string whole = library_request("0123456789");
    // The request ends in 10 body bytes and 2 line feeds, so the head ends 12 bytes before the
    // end. Leaving off 13 loses the last byte of the blank line; leaving off 9 keeps 12 - 9 = 3
    // body bytes.
    const struct {
        std::size_t bytes;
        const char* reason;
    } cases[] = {
        {10, "connection closed before the end of the head"},
        {whole.size() - 13, "connection closed before the end of the head"},  // blank line missing
        {whole.size() - 9, "connection closed after 3 of 10 body bytes"},
    };
    for (const auto& c : cases) {
        request_parser p;
        // feed() cannot tell a slow sender from one that has gone, so the status stays incomplete
        // until finish() is called.
        ASSERT_EQ(p.feed(whole.data(), c.bytes), parse_status::incomplete);
        EXPECT_EQ(p.finish(), parse_status::malformed);
        EXPECT_EQ(p.reason(), c.reason);
    }
}

TEST(RequestParser, HeadLimitIsExactAndBodyLimitIsCheckedBeforeTheBody) {
    limits small;
    small.max_head = 200;
    small.max_body = 10;
    // A head of exactly 200 bytes passes, 201 does not.
    const std::string start = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Length: 3\nX: ";
    std::string at_limit = start + std::string(200 - start.size() - 2, 'p') + "\n\n";
    ASSERT_EQ(at_limit.size(), 200u);
    {
        request_parser p(small);
        std::string bytes = at_limit + "xyz";
        EXPECT_EQ(p.feed(bytes.data(), bytes.size()), parse_status::complete) << p.reason();
    }
    {
        request_parser p(small);
        std::string bytes = start + std::string(200 - start.size() - 1, 'p') + "\n\nxyz";
        EXPECT_EQ(p.feed(bytes.data(), bytes.size()), parse_status::too_large);
        EXPECT_EQ(p.bytes_seen(), 200u);
    }
    {
        // A body of exactly 10 bytes passes.
        request_parser p(small);
        std::string bytes = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Length: 10\n\n0123456789";
        EXPECT_EQ(p.feed(bytes.data(), bytes.size()), parse_status::complete) << p.reason();
    }
    {
        // 11 announced bytes are refused as soon as the head is complete.
        request_parser p(small);
        std::string head = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Length: 11\n\n";
        EXPECT_EQ(p.feed(head.data(), head.size()), parse_status::too_large);
    }
}

// Whatever its number of digits, a Content-Length above the limit is too
// large; only what is not a decimal number is malformed.
TEST(RequestParser, AContentLengthAboveTheLimitIsTooLargeHoweverLong) {
    // Too big for any 64-bit integer, so a parser that converts first and compares afterwards
    // would overflow or report a bad number.
    const std::string thirty = "123456789012345678901234567890";
    // The values step over the places where integer types run out: 2^63 no longer fits a signed
    // 64-bit number, 2^64 no longer an unsigned one. Digits alone do not decide: 29 zeros and a 3
    // mean 3 and are accepted. The reason quotes the number in full, but shortens the one of 500
    // digits and gives its digit count.
    const struct {
        const char* name;
        std::string value;
        parse_status status;
        std::string reason;  // part of reason()
    } cases[] = {
        {"just over the limit", "1048577", parse_status::too_large,
         "Content-Length 1048577 is larger than the limit of 1048576 bytes"},
        {"2^63", "9223372036854775808", parse_status::too_large, "Content-Length 9223372036854775808 is larger"},
        {"2^64, 20 digits", "18446744073709551616", parse_status::too_large, "Content-Length 18446744073709551616 is"},
        {"20 nines", "99999999999999999999", parse_status::too_large, "Content-Length 99999999999999999999 is"},
        {"30 digits", thirty, parse_status::too_large, "Content-Length " + thirty + " is larger"},
        {"30 digits, trailing blanks", thirty + "  ", parse_status::too_large, "is larger than the limit"},
        {"500 digits", "9" + std::string(499, '0'), parse_status::too_large,
         "Content-Length 9000000000000000000000000000000000000000... (500 digits) is larger"},
        {"30 digits with leading zeros: 3", std::string(29, '0') + "3", parse_status::complete, ""},
        {"30 digits, then a letter", thirty + "x", parse_status::malformed, "invalid character in content-length"},
        {"30 digits, a blank inside", thirty.substr(0, 20) + " " + thirty.substr(20), parse_status::malformed,
         "invalid character in content-length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool crlf : {false, true}) {
            const char* eol = crlf ? "\r\n" : "\n";
            std::string bytes = std::string("POST /zqt.fcgi?tp=1 HTTP/1.1") + eol + "Host: x" + eol +
                                "content-length: " + c.value + eol + "Content-Type: text/plain" + eol + eol + "xyz";
            // In one piece and one byte at a time.
            request_parser whole, bytewise;
            EXPECT_EQ(whole.feed(bytes.data(), bytes.size()), c.status) << whole.reason();
            // The return values are ignored because the status turns final at different bytes from
            // case to case; later bytes must not change it.
            for (char b : bytes) bytewise.feed(&b, 1);
            EXPECT_EQ(bytewise.status(), c.status);
            // The wording must not depend on the split, even when the digits of one number arrive
            // in 30 separate calls.
            EXPECT_EQ(whole.reason(), bytewise.reason());
            EXPECT_NE(whole.reason().find(c.reason), std::string::npos) << whole.reason();
            if (c.status == parse_status::complete) {
                EXPECT_EQ(whole.result().body, "xyz");
                EXPECT_EQ(bytewise.result().body, "xyz");
            }
        }
    }
    // The digits of the body are never taken for the head's.
    std::string bytes = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Length: 25\n\n" + std::string(25, '7');
    request_parser p;
    ASSERT_EQ(p.feed(bytes.data(), bytes.size()), parse_status::complete) << p.reason();
    EXPECT_EQ(p.result().body, std::string(25, '7'));
}

TEST(RequestParser, OdditiesThatAreNotFatalBecomeNotes) {
    // Each head has one oddity, hence exactly one note. Extra query parameters are listed in the
    // order they came, and one without '=' is quoted as it stands.
    const struct {
        std::string head;
        const char* note;
    } cases[] = {
        {"POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\n", "no Content-Type header, expected text/plain"},
        {"POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Type: application/json\n",
         "Content-Type \"application/json\", expected text/plain"},
        {"POST /zqt.fcgi?v=2&tp=1&debug HTTP/1.1\nHost: x\nContent-Type: text/plain\n",
         "query parameters besides tp: \"v=2\", \"debug\""},
    };
    for (const auto& c : cases) {
        request_parser p;
        std::string bytes = head_with(c.head);
        ASSERT_EQ(p.feed(bytes.data(), bytes.size()), parse_status::complete) << p.reason();
        // Stops the test here if there is no note, since notes[0] below would then read past the
        // end.
        ASSERT_EQ(p.result().notes.size(), 1u);
        EXPECT_EQ(p.result().notes[0], c.note);
    }
}

TEST(RequestParser, ReasonsQuoteUntrustedTextShortAndEscaped) {
    std::string long_path = head_with("POST /" + std::string(500, 'a') + "?tp=1 HTTP/1.1\nHost: x\n");
    request_parser p;
    ASSERT_EQ(p.feed(long_path.data(), long_path.size()), parse_status::malformed);
    // The path alone has 501 characters, so staying under 120 proves that it was shortened.
    EXPECT_LT(p.reason().size(), 120u) << p.reason();

    std::string odd_type = head_with("POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: x\nContent-Type: \xc3(\"" +
                                     std::string(100, 't') + "\n");
    request_parser q;
    ASSERT_EQ(q.feed(odd_type.data(), odd_type.size()), parse_status::complete) << q.reason();
    const std::string& note = q.result().notes.at(0);
    EXPECT_EQ(note.rfind("Content-Type \"\\xc3(\\x22ttt", 0), 0u) << note;
    EXPECT_LT(note.size(), 120u);
    // Works whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or too large and fails the second.
    for (char c : note) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

}  // namespace
