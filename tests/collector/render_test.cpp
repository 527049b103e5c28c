/*
 * Checks the text forms the collector writes and the listen address it reads. The event tests
 * start from sample() or an empty event, change what they need, and compare the one-line JSON or
 * the indented form. JSON is read back with nlohmann::json as an independent reader, except where
 * strings hold lone surrogates, which that parser refuses; there bytes_of() turns the escapes back
 * into bytes. Each test builds its own values, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "collector.h"

namespace {

using velmora_collector::event;
using json = nlohmann::json;

// The empty sessionId matters: the JSON form must keep it as "", while the pretty form only counts
// it. Tests also use standard[0] as appKey and compare whole texts, so adding or reordering fields
// here changes what they expect.
event sample() {
    event e;
    e.tp = 1;
    e.forward_ip = "203.0.113.7";
    e.standard = {{"a", "appKey", "demo-app-key"}, {"b", "firstPartyCookie", "cookie"}, {"c", "sessionId", ""},
                  {"e", "eventType", "click"}};
    e.custom = {{"a_color", "red"}, {"m_size", "2"}};
    return e;
}

TEST(RenderJson, OneLineWithEveryPartOfTheEvent) {
    std::string line = velmora_collector::render_json(sample());
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // rfind() with position 0 can match only at the very start, so this is a prefix test. It has
    // to look at the text, because a parsed json object sorts its keys and no longer shows the
    // order they were written in.
    EXPECT_EQ(line.rfind("{\"tp\":1,\"forward_ip\":\"203.0.113.7\",\"standard\":{\"appKey\":", 0), 0u) << line;
    json j = json::parse(line);
    // On a missing key, operator[] adds a null, and null is not equal to "", so a field dropped
    // for being empty fails here.
    EXPECT_EQ(j["standard"]["sessionId"], "");
    EXPECT_EQ(j["standard"]["eventType"], "click");
    // A brace list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array of arrays.
    EXPECT_EQ(j["custom"], json({{"a_color", "red"}, {"m_size", "2"}}));
    EXPECT_EQ(j["problems"], json::array());

    // A default event covers the absent cases: no address must give null rather than "", and no
    // fields must give {} rather than null.
    event bare;
    bare.problems = {"empty payload"};
    j = json::parse(velmora_collector::render_json(bare));
    EXPECT_TRUE(j["forward_ip"].is_null());
    EXPECT_EQ(j["standard"], json::object());
    EXPECT_EQ(j["problems"], json({"empty payload"}));
}

TEST(RenderJson, ControlBytesAreEscaped) {
    event e = sample();
    e.standard[0].value = "\x1b[31mred\x1b[0m\n\t\"\\";
    // The length is needed because a NUL would end the literal early: 'a', blank, NUL, blank and
    // "nul" make 7 bytes.
    e.custom.push_back({"a_nul", std::string("a \0 nul", 7)});
    std::string line = velmora_collector::render_json(e);
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
    json j = json::parse(line);
    EXPECT_EQ(j["standard"]["appKey"], "\x1b[31mred\x1b[0m\n\t\"\\");
    EXPECT_EQ(j["custom"]["a_nul"], std::string("a \0 nul", 7));
}

// The bytes of a JSON string literal as written by json_string(): the
// standard escapes, surrogate pairs, and U+DC80-U+DCFF back to single bytes.
// Nothing for anything else, a lone surrogate outside that range included.
std::optional<std::string> bytes_of(std::string_view literal) {
    // The size test comes first because front() and back() need a character, and because a lone
    // quote would otherwise pass as both ends.
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
    std::string_view s = literal.substr(1, literal.size() - 2);
    std::string out;
    auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 4 > s.size()) return std::nullopt;
        unsigned v = 0;
        for (char c : s.substr(at, 4)) {
            int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : c >= 'a' && c <= 'f'                     ? c - 'a' + 10
                    : c >= 'A' && c <= 'F'                     ? c - 'A' + 10
                                                               : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    };
    // Appends a code point as one to four UTF-8 bytes, six bits in each continuation byte. U+00E9
    // gives 0xc0 | 3 = C3, then 0x80 | 0x29 = A9. Shifts bind tighter than & and |, so the
    // unbracketed forms group as intended.
    auto put_utf8 = [&](unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // JSON wants them escaped
        if (c != '\\') {
            out += c;
            continue;
        }
        // Reached for a literal such as "\", whose closing quote is really the escaped character.
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto cp = hex4(i + 1);
            if (!cp) return std::nullopt;
            // Leaves i on the last hex digit; the loop's own ++i then steps past it.
            i += 4;
            if (*cp >= 0xd800 && *cp <= 0xdbff) {
                auto low = i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' ? hex4(i + 3) : std::nullopt;
                if (!low || *low < 0xdc00 || *low > 0xdfff) return std::nullopt;
                i += 6;
                put_utf8(0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00));
            } else if (*cp >= 0xdc80 && *cp <= 0xdcff) {
                // U+DCFE becomes the single byte FE, appended raw and not through put_utf8(),
                // which would make three bytes of it.
                out += static_cast<char>(*cp - 0xdc00);
            } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
                // U+DC00-U+DC7F would stand for ASCII bytes, which are valid UTF-8 by themselves
                // and so must never be written this way.
                return std::nullopt;
            } else {
                put_utf8(*cp);
            }
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

TEST(JsonString, ValidUtf8IsUnchangedAndEachInvalidByteIsAnEscapeOfItsOwn) {
    const struct {
        const char* name;
        std::string bytes;
        std::string literal;  // what json_string() writes
    } cases[] = {
        {"ASCII with JSON's escapes", std::string("a\"b\\c/\n\t\x01\0\x7f", 11),
         R"("a\"b\\c/\n\t\u0001\u0000)" "\x7f\""},
        {"two-, three- and four-byte sequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"the bounds of each length: U+0080 U+07FF U+0800 U+FFFF U+10000 U+10FFFF",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
        {"around the surrogates: U+D7FF U+E000", "\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},
        {"U+FFFD itself", "a_\xef\xbf\xbd", "\"a_\xef\xbf\xbd\""},
        {"lone continuation byte", "a\x80z", R"("a\udc80z")"},
        {"truncated sequence, then a valid one", "\xe2\x82\xe2\x82\xac", "\"\\udce2\\udc82\xe2\x82\xac\""},
        {"truncated at the end", "x\xf0\x9f\x98", R"("x\udcf0\udc9f\udc98")"},
        {"lead byte before ASCII", "\xc3(", R"("\udcc3(")"},
        {"overlong '/' in two and three bytes", "\xc0\xaf\xe0\x80\xaf", R"("\udcc0\udcaf\udce0\udc80\udcaf")"},
        {"overlong in four bytes", "\xf0\x8f\xbf\xbf", R"("\udcf0\udc8f\udcbf\udcbf")"},
        {"surrogate U+D800 encoded in UTF-8", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"surrogate U+DCFE encoded in UTF-8, not byte FE", "\xed\xb3\xbe", R"("\udced\udcb3\udcbe")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
        {"FE and FF", "a_\xfe\xff", R"("a_\udcfe\udcff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string literal = velmora_collector::json_string(c.bytes);
        EXPECT_EQ(literal, c.literal);
        EXPECT_EQ(bytes_of(literal), c.bytes);
    }
    // Valid UTF-8 comes out as a standard JSON writer writes it.
    for (const auto& c : cases) {
        // Cases with escaped bytes are left out because dump() throws on invalid UTF-8 by default.
        if (c.literal.find("\\udc") == std::string::npos) {
            EXPECT_EQ(c.literal, json(c.bytes).dump()) << c.name;
        }
    }

    // Every byte on its own, and after each lead byte: distinct bytes, distinct strings.
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        // The three inputs differ in length, so no two of the 768 strings are equal, and a smaller
        // set at the end means two inputs were written alike.
        for (std::string bytes : {std::string(1, static_cast<char>(b)), std::string("\xe2") + static_cast<char>(b),
                                  std::string("\xf0\x9f") + static_cast<char>(b)}) {
            std::string literal = velmora_collector::json_string(bytes);
            EXPECT_EQ(bytes_of(literal), bytes) << literal;
            seen.insert(literal);
        }
    }
    EXPECT_EQ(seen.size(), 3u * 256u);
}

TEST(RenderJson, KeysThatDifferOnlyInInvalidBytesStayDistinct) {
    event e;
    // A writer that replaced invalid bytes with U+FFFD would turn the first two keys into the
    // third, leaving one key for three properties. In the last value only C3 is invalid; the 28
    // after it is a plain '('.
    e.custom = {{"a_\xfe", "1"}, {"a_\xff", "2"}, {"a_\xef\xbf\xbd", "3"}, {"a_v", "bad \xc3\x28 utf-8"}};
    std::string line = velmora_collector::render_json(e);
    EXPECT_NE(line.find(R"("custom":{"a_\udcfe":"1","a_\udcff":"2","a_)" "\xef\xbf\xbd" R"(":"3","a_v":"bad \udcc3( utf-8"},)"),
              std::string::npos)
        << line;
}

TEST(RenderPretty, ShowsFieldsWithValuesCustomPropertiesAndProblems) {
    event e = sample();
    std::string text = velmora_collector::render_pretty(e);
    // Values line up two blanks after the longest name shown in their block: firstPartyCookie for
    // the fields, the quoted "a_color" for the properties. sessionId gets no row and appears only
    // in the count of empty ones.
    EXPECT_EQ(text,
              "event tp=1 forward_ip=\"203.0.113.7\"\n"
              "  standard fields: 3 with a value, 1 empty\n"
              "    a  appKey            \"demo-app-key\"\n"
              "    b  firstPartyCookie  \"cookie\"\n"
              "    e  eventType         \"click\"\n"
              "  custom properties: 2\n"
              "    \"a_color\"  \"red\"\n"
              "    \"m_size\"   \"2\"\n"
              "  problems: none\n");
    e.forward_ip.reset();
    e.standard[0].value = "\x1b[2J";
    e.problems = {"required field e (eventType) is empty"};
    text = velmora_collector::render_pretty(e);
    EXPECT_NE(text.find("forward_ip=(none)\n"), std::string::npos);
    // The terminal escape must come out as visible text, so that printing an event cannot clear
    // the screen.
    EXPECT_NE(text.find("appKey            \"\\u001b[2J\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  problems: 1\n    - required field e (eventType) is empty\n"), std::string::npos);
    e.custom = {{"a_\xff", "\xfe"}};
    text = velmora_collector::render_pretty(e);
    EXPECT_NE(text.find("\n    \"a_\\udcff\"  \"\\udcfe\"\n"), std::string::npos) << text;
}

TEST(ReplyBytes, OnePieceWithLengthAndConnectionClose) {
    // A missing final line feed is added and counted: "ok" is sent as 3 bytes. The body below
    // already ends in one, so its length stays 8.
    EXPECT_EQ(velmora_collector::reply_bytes(200, "ok"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
    std::string refused = velmora_collector::reply_bytes(413, "too big\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
    EXPECT_NE(refused.find("Content-Length: 8\r\n"), std::string::npos);
}

TEST(ParseListenAddress, Ipv4OrLocalhostAndPort) {
    // localhost is matched in any letter case and comes back as 127.0.0.1. Both ends of the port
    // range, 0 and 65535, are accepted.
    const struct {
        std::string text;
        const char* host;
        std::uint16_t port;
    } good[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"localhost:8080", "127.0.0.1", 8080},
        {"LocalHost:65535", "127.0.0.1", 65535},
    };
    for (const auto& c : good) {
        auto a = velmora_collector::parse_listen_address(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
    // Short forms such as 127.1 are refused although some system calls take them. The entry with a
    // NUL is 14 bytes long; code that stopped at the NUL would see a good 127.0.0.1.
    const struct {
        std::string text;
        const char* why;  // part of the message
    } bad[] = {
        {"127.0.0.1", "wants ADDRESS:PORT, such as 127.0.0.1:8080, not \"127.0.0.1\""},
        {":8080", "wants a numeric IPv4 address, such as 127.0.0.1, or localhost, not \"\""},
        {"example.com:8080", "wants a numeric IPv4 address, such as 127.0.0.1, or localhost, not \"example.com\""},
        {"localhost.localdomain:8080", "numeric IPv4 address"},
        {"[::1]:8080", "numeric IPv4 address"},
        {"127.1:8080", "numeric IPv4 address"},
        {std::string("127.0.0.1\0x:80", 14), "numeric IPv4 address"},
        {"127.0.0.1:", "wants a port from 0 to 65535, not \"\""},
        {"127.0.0.1:65536", "port from 0 to 65535"},
        {"127.0.0.1:80a", "port from 0 to 65535"},
        {"127.0.0.1:-1", "port from 0 to 65535"},
        {"127.0.0.1:123456", "port from 0 to 65535"},
    };
    for (const auto& c : bad) {
        std::string why;
        // The message argument is optional: the good cases above call without it.
        EXPECT_FALSE(velmora_collector::parse_listen_address(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
