/*
 * Checks the collector's path from a request body to a decoded event, without a network:
 * inflate_gzip() unpacks the body, decode_payload() splits it into fields and lists what is wrong
 * with them, and process() does both and picks the HTTP status. The inputs mostly come from the
 * reporting library's own payload builder and gzip, so the tests also hold the two sides to the
 * same field table. Broken inputs are made by changing bytes of a good gzip member or by replacing
 * one piece of text in a good payload.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collector.h"
#include "reporting/field_table.h"
#include "reporting/payload.h"
#include "velmora.h"

namespace {

using velmora_collector::decode_payload;
using velmora_collector::inflate_gzip;
using velmora_collector::inflate_status;

// gzip() compresses in place, so the by-value parameter serves as the buffer and the caller's
// string stays as it was.
std::string gz(std::string s) {
    velmora::gzip(s);
    return s;
}

// The payload the library builds from `properties`.
std::string library_payload(std::map<std::string, std::string> properties) {
    std::string payload;
    // An ASSERT macro would not compile here, because it returns without a value and this function
    // returns a string.
    EXPECT_TRUE(velmora_detail::build_payload(properties, payload));
    return payload;
}

// "color" has no custom prefix and is sent as "a_color", while "m_size" already has one and keeps
// its name. Tests that need other values change a copy.
const std::map<std::string, std::string> worked_example{
    {"appKey", "demo-app-key"}, {"firstPartyCookie", "5f0c2a9e-visitor"},
    {"eventType", "click"},     {"currentUrl", "/home"},
    {"color", "red"},           {"m_size", "2"},
};

// ---- inflate ----

TEST(Inflate, AcceptsExactlyOneCompleteMember) {
    // 50008 bytes, well under the 1 << 20 limit used below, so no case here fails for its size.
    const std::string text = "a=1&b=2&" + std::string(50000, 'x');
    const std::string member = gz(text);
    std::string corrupt_crc = member;
    // A gzip member ends in 8 bytes: the CRC-32 of the data, then its length, 4 bytes each. Offset
    // size - 6 falls in the CRC (size - 8 to size - 5) and size - 2 in the length (size - 4 to
    // size - 1). Flipping one bit is certain to change the byte, whatever it was.
    corrupt_crc[corrupt_crc.size() - 6] ^= 1;
    std::string corrupt_size = member;
    corrupt_size[corrupt_size.size() - 2] ^= 1;
    std::string zlib_format = member;
    // Puts the two-byte zlib header where the gzip magic was, so the header alone is enough to
    // have the data refused.
    zlib_format[0] = 0x78;
    zlib_format[1] = static_cast<char>(0x9c);

    // The cuts take different parts away: 3 of the 8 trailer bytes, half of the member, or all but
    // the 10-byte gzip header. In each case the data so far is valid, so the error can come only
    // from noticing that the end is missing.
    const struct {
        const char* name;
        std::string data;
        inflate_status status;
        const char* reason;
    } cases[] = {
        {"one member", member, inflate_status::ok, ""},
        {"an empty payload", gz(""), inflate_status::ok, ""},
        {"two members", member + gz("c=3"), inflate_status::invalid, "bytes after the gzip member"},
        {"garbage after the member", member + "\n", inflate_status::invalid, "1 bytes after the gzip member"},
        {"cut in the trailer", member.substr(0, member.size() - 3), inflate_status::invalid, "cut short"},
        {"cut in the data", member.substr(0, member.size() / 2), inflate_status::invalid, "cut short"},
        {"only the header", member.substr(0, 10), inflate_status::invalid, "cut short"},
        {"wrong checksum", corrupt_crc, inflate_status::invalid, "incorrect data check"},
        {"wrong length", corrupt_size, inflate_status::invalid, "incorrect length check"},
        {"zlib format", zlib_format, inflate_status::invalid, "incorrect header check"},
        {"plain text", "a=1&b=2", inflate_status::invalid, "not a valid gzip stream"},
        {"empty body", "", inflate_status::invalid, "empty body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = inflate_gzip(c.data, 1 << 20);
        EXPECT_EQ(r.status, c.status) << r.reason;
        // `reason` is searched for as a part of the message. The empty string of the ok rows is
        // found in any text, so those rows are really tested by their status.
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    }
    EXPECT_EQ(inflate_gzip(member, 1 << 20).data, text);
}

TEST(Inflate, StopsAtTheOutputLimit) {
    const std::string text(100000, 'z');
    const std::string member = gz(text);
    // The limit is inclusive: 100000 bytes pass with a limit of 100000 and are refused with 99999.
    EXPECT_EQ(inflate_gzip(member, text.size()).status, inflate_status::ok);
    auto over = inflate_gzip(member, text.size() - 1);
    EXPECT_EQ(over.status, inflate_status::too_large);
    EXPECT_EQ(over.reason, "body inflates to more than the limit of 99999 bytes");
    // A refused body hands back no partial output.
    EXPECT_TRUE(over.data.empty());
    // A bomb: 64 MB of zeros in about 64 KB, refused after the first megabyte.
    const std::string bomb = gz(std::string(64 << 20, '\0'));
    // Needs the output limit to be applied while inflating; checking the size afterwards would
    // first allocate the full 64 MB.
    EXPECT_EQ(inflate_gzip(bomb, 1 << 20).status, inflate_status::too_large);
}

// ---- decode ----

TEST(DecodePayload, TheLibrarysPayloadDecodesWithoutProblems) {
    auto e = decode_payload(library_payload(worked_example));
    // The message after << is evaluated only when the check fails, that is when the list has an
    // entry, so front() is never called on an empty vector.
    EXPECT_TRUE(e.problems.empty()) << e.problems.front();
    // ASSERT rather than EXPECT, because the loop below indexes `standard` up to field_count.
    ASSERT_EQ(e.standard.size(), velmora_detail::field_count);
    for (std::size_t i = 0; i < velmora_detail::field_count; ++i) {
        EXPECT_EQ(e.standard[i].code, velmora_detail::fields[i].code);
        EXPECT_EQ(e.standard[i].name, velmora_detail::fields[i].name);
    }
    EXPECT_EQ(*e.standard_value("appKey"), "demo-app-key");
    EXPECT_EQ(*e.standard_value("firstPartyCookie"), "5f0c2a9e-visitor");
    EXPECT_EQ(*e.standard_value("eventType"), "click");
    EXPECT_EQ(*e.standard_value("currentUrl"), "/home");
    // "recording" is not in the example, yet it is present with an empty value: the library sends
    // the standard fields that were not set as well.
    EXPECT_EQ(*e.standard_value("recording"), "");
    ASSERT_EQ(e.custom.size(), 2u);
    EXPECT_EQ(e.custom[0].key, "a_color");
    EXPECT_EQ(e.custom[0].value, "red");
    EXPECT_EQ(e.custom[1].key, "m_size");
    EXPECT_EQ(e.custom[1].value, "2");
}

TEST(DecodePayload, ValuesKeepEverythingAfterTheFirstEqualsSign) {
    auto props = worked_example;
    // Goes out as "f=/search?q=a=b". Splitting at the last '=' would give the key "f=/search?q=a".
    props["currentUrl"] = "/search?q=a=b";
    props["d_blank"] = "";
    auto e = decode_payload(library_payload(props));
    EXPECT_TRUE(e.problems.empty()) << e.problems.front();
    EXPECT_EQ(*e.standard_value("currentUrl"), "/search?q=a=b");
    EXPECT_EQ(*e.custom_value("d_blank"), "");
}

// A library payload with one field's text replaced.
std::string edited(const std::string& from, const std::string& to) {
    // Only the first match is replaced, so callers include the neighbouring '&' or value in `from`
    // to pin down the place. If `from` is not found, the EXPECT names it and replace() then throws
    // std::out_of_range, which ends the test.
    std::string p = library_payload(worked_example);
    auto at = p.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return p.replace(at, from.size(), to);
}

TEST(DecodePayload, NamesEveryProblem) {
    // Field numbers in the messages count from 1 over the whole payload: 85 standard fields, then
    // a_color as 86 and m_size as 87. An '&' added at the end therefore makes an empty field 88.
    const struct {
        const char* name;
        std::string payload;
        std::vector<std::string> problems;  // exactly these, in this order
    } cases[] = {
        {"missing required field", edited("a=demo-app-key&", ""), {"required field a (appKey) is missing"}},
        {"empty required field", edited("b=5f0c2a9e-visitor&", "b=&"), {"required field b (firstPartyCookie) is empty"}},
        {"missing standard field", edited("&g=&", "&"), {"standard field missing: g (onlineTimes)"}},
        {"standard fields out of order", edited("c=&e=click&", "e=click&c=&"),
         {"standard field c (sessionId) is out of table order (sent after \"e\")"}},
        {"a smuggled field out of order is one problem, not one per field after it",
         edited("f=/home&g=&", "f=/home&cm=1&g=&"),
         {"standard field cm (recording) is out of table order (sent after \"f\")",
          "key \"cm\" sent 2 times (first value kept): a value holding '&' or '=' can smuggle a field"}},
        {"a standard field sent first", edited("a=demo-app-key&b=5f0c2a9e-visitor&c=&", "c=&a=demo-app-key&b=5f0c2a9e-visitor&"),
         {"standard field c (sessionId) is out of table order (sent first)"}},
        {"standard field after a custom one", edited("&cm=&a_color=red", "&a_color=red&cm="),
         {"standard field cm (recording) comes after the custom key \"a_color\""}},
        {"a value smuggles a field", edited("f=/home&g=&", "f=/home&g=x&g=&"),
         {"key \"g\" sent 2 times (first value kept): a value holding '&' or '=' can smuggle a field"}},
        {"a custom key sent three times", edited("&m_size=2", "&m_size=2&m_size=3&m_size=4"),
         {"key \"m_size\" sent 3 times (first value kept): a value holding '&' or '=' can smuggle a field"}},
        {"unknown key shaped like a code", edited("&a_color=red", "&cc=red"),
         {"unknown key \"cc\": not a standard wire code"}},
        {"unknown key", edited("&a_color=red", "&color=red"),
         {"unknown key \"color\": neither a standard wire code nor a custom key (a_, d_, m_, ea_)"}},
        {"field without '='", edited("&m_size=2", "&m_size"), {"field 87 \"m_size\" has no '='"}},
        {"field without a key", edited("&m_size=2", "&=2"), {"field 87 has no key"}},
        {"two '&' in a row", edited("&m_size=2", "&&m_size=2"),
         {"field 87 is empty (two '&' in a row, or one at an end)"}},
        {"trailing '&'", edited("&m_size=2", "&m_size=2&"),
         {"field 88 is empty (two '&' in a row, or one at an end)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole lists, so a follow-up problem caused by the same edit fails the case too.
        EXPECT_EQ(decode_payload(c.payload).problems, c.problems);
    }
}

TEST(DecodePayload, ThePayloadOfAnotherClient) {
    auto e = decode_payload("");
    // One line for the empty payload, one for each of the three required fields, and one that sums
    // up the other 85 - 3 = 82.
    ASSERT_EQ(e.problems.size(), 5u);
    EXPECT_EQ(e.problems[0], "empty payload");
    EXPECT_EQ(e.problems[1], "required field a (appKey) is missing");
    EXPECT_EQ(e.problems[4].rfind("82 standard fields missing: c, f, g, i, j,", 0), 0u) << e.problems[4];

    e = decode_payload("a=k&b=c&e=v");
    // With a, b and e present, a client that sends none of the other standard fields gets a single
    // problem instead of 82.
    ASSERT_EQ(e.problems.size(), 1u);
    EXPECT_EQ(e.standard.size(), 3u);
}

TEST(DecodePayload, ProblemsAreCappedForAHostilePayload) {
    std::string payload = library_payload(worked_example);
    // Each of k0 to k4999 is an unknown key and so a problem of its own. The first 100 are listed
    // and one closing line counts the other 4900, which makes 101.
    for (int i = 0; i < 5000; ++i) payload += "&k" + std::to_string(i) + "=v";
    auto e = decode_payload(payload);
    ASSERT_EQ(e.problems.size(), 101u);
    EXPECT_EQ(e.problems.back(), "4900 more problems not listed");
    // 5000 unknown keys plus a_color and m_size: an unknown key is reported but still kept among
    // the custom fields.
    EXPECT_EQ(e.custom.size(), 5002u);  // the fields themselves are all there
}

// ---- process ----

velmora_collector::request request_with(std::string body) {
    velmora_collector::request r;
    // A negative value shows that the sign survives the way into the event.
    r.tp = -5;
    r.forward_ip = "203.0.113.7";
    r.body = std::move(body);
    r.notes = {"a note"};
    return r;
}

TEST(Process, DecodesAGzipBodyAndKeepsTheRequestsNotesFirst) {
    auto o = velmora_collector::process(request_with(gz(library_payload(worked_example))));
    ASSERT_EQ(o.status, 200);
    ASSERT_TRUE(o.decoded);
    EXPECT_EQ(o.decoded->tp, -5);
    EXPECT_EQ(o.decoded->forward_ip, "203.0.113.7");
    // The payload has no problems of its own, so the list holds just the note that came with the
    // request.
    EXPECT_EQ(o.decoded->problems, std::vector<std::string>{"a note"});
    EXPECT_EQ(*o.decoded->custom_value("a_color"), "red");
}

TEST(Process, RefusesBodiesThatAreNotOneGzipMember) {
    velmora_collector::limits small;
    // The limit is on the inflated size: the 101 bytes in the last row are one too many, however
    // small they are when compressed. That row gets 413, while bodies that are not one gzip member
    // get 400.
    small.max_payload = 100;
    const struct {
        std::string body;
        int status;
        const char* reason;
    } cases[] = {
        {"", 400, "empty body"},
        {library_payload(worked_example), 400, "not a valid gzip stream"},
        {gz("a") + gz("b"), 400, "after the gzip member"},
        {gz(std::string(101, 'x')), 413, "more than the limit of 100 bytes"},
    };
    for (const auto& c : cases) {
        auto o = velmora_collector::process(request_with(c.body), small);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
        // A refusal carries no event, so a caller can't take a half-decoded one for a result.
        EXPECT_FALSE(o.decoded);
    }
}

}  // namespace
