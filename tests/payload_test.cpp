/*
 * Checks how build_payload turns a map of named properties into one string of code=value pairs,
 * and what it leaves in that map. The map is both input and output: an accepted call takes the
 * standard entries out and a refused one stops part way, so several tests compare the remaining
 * map too. Expected strings mostly come from standard_fields, which follows the order of the
 * shared field table.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "reporting/field_table.h"
#include "reporting/payload.h"

namespace {

using props = std::map<std::string, std::string>;
using velmora_detail::build_payload;

// The 85 standard fields with the given values and all others empty.
std::string standard_fields(const props& by_code) {
    std::string out;
    for (const auto& f : velmora_detail::fields) {
        // Even an empty field adds its code and an equals sign, so out is empty only before the
        // first field and no separator leads the string.
        if (!out.empty()) out += '&';
        auto it = by_code.find(std::string(f.code));
        out.append(f.code).append("=").append(it == by_code.end() ? "" : it->second);
    }
    return out;
}

// Tests copy this map before each use, because build_payload removes the entries it consumes.
const props required{{"appKey", "k1"}, {"firstPartyCookie", "c1"}, {"eventType", "click"}};

// The expected string is spelled out rather than built from the field table, so a changed code or
// order in the table fails here, while tests using standard_fields would follow the change.
TEST(Payload, WorkedExample) {
    props p = required;
    p["currentUrl"] = "/home";
    p["color"] = "red";
    p["m_size"] = "2";
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_EQ(payload, "a=k1&b=c1&c=&e=click&f=/home&g=&i=&j=&k=&l=&m=&n=&o=&p=&q=&r=&s=&t=&u=&v=&w=&"
                       "x=&y=&z=&aa=&ab=&ac=&ad=&af=&ag=&ah=&ai=&ak=&al=&am=&an=&ao=&ap=&aq=&ar=&as=&"
                       "at=&au=&av=&aw=&ax=&ay=&az=&ba=&bb=&bc=&bd=&be=&bf=&bg=&bh=&bi=&bj=&bl=&bm=&"
                       "bn=&bo=&bp=&bq=&br=&bs=&bt=&bu=&bv=&bw=&bx=&by=&bz=&ca=&cb=&cd=&ce=&cf=&cg=&"
                       "ch=&ci=&cj=&ck=&cl=&cm=&a_color=red&m_size=2");
    // Standard fields are consumed, custom ones stay.
    EXPECT_EQ(p, (props{{"color", "red"}, {"m_size", "2"}}));
}

TEST(Payload, EveryStandardFieldUnderItsCode) {
    props p;
    props by_code;
    for (const auto& f : velmora_detail::fields) {
        // Each value contains its field's own name, so two fields swapped in the output cannot go
        // unnoticed.
        std::string value = "v:" + std::string(f.name);
        p[std::string(f.name)] = value;
        by_code[std::string(f.code)] = value;
    }
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_EQ(payload, standard_fields(by_code));
    EXPECT_TRUE(p.empty());
}

struct required_case {
    const char* name;
    props input;
    props left;  // the map after the refused call
};

// The remaining maps show how far each refused call got. Without eventType, appKey,
// firstPartyCookie and sessionId are already consumed, eventType is left as an empty entry and os
// is untouched. Without the cookie, the call stops earlier and sessionId survives.
TEST(Payload, MissingOrEmptyRequiredFieldSendsNothing) {
    const required_case cases[] = {
        {"no appKey", {{"firstPartyCookie", "c"}, {"eventType", "e"}},
         {{"appKey", ""}, {"firstPartyCookie", "c"}, {"eventType", "e"}}},
        {"empty appKey", {{"appKey", ""}, {"eventType", "e"}, {"x", "1"}},
         {{"appKey", ""}, {"eventType", "e"}, {"x", "1"}}},
        {"no cookie", {{"appKey", "k"}, {"sessionId", "s"}},
         {{"firstPartyCookie", ""}, {"sessionId", "s"}}},
        {"no eventType", {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"sessionId", "s"}, {"os", "o"}},
         {{"eventType", ""}, {"os", "o"}}},
        {"empty eventType", {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", ""}},
         {{"eventType", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        props p = c.input;
        std::string payload;
        EXPECT_FALSE(build_payload(p, payload));
        EXPECT_EQ(p, c.left);
    }
}

// The first call consumed appKey, so the second stops there, leaves it as an empty entry and never
// reaches note. A caller has to fill in the standard fields again for each call.
TEST(Payload, SecondCallOnTheSameMapSendsNothing) {
    props p = required;
    p["note"] = "x";
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_FALSE(build_payload(p, payload));
    EXPECT_EQ(p, (props{{"appKey", ""}, {"note", "x"}}));
}

TEST(Payload, OnlyRequiredFields) {
    props p = required;
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_EQ(payload, standard_fields({{"a", "k1"}, {"b", "c1"}, {"e", "click"}}));
    // The searched text is 8 characters long, so finding it at size minus 8 means the payload ends
    // with it and has no trailing separator.
    EXPECT_EQ(payload.rfind("&cl=&cm="), payload.size() - 8);
}

// Names starting with a_, d_, m_ or ea_ keep their spelling; others get a_ in front. The match is
// case-sensitive and needs the underscore, so A_x becomes a_A_x and a bare d becomes a_d.
TEST(Payload, CustomKeysAndOrder) {
    const struct {
        const char* name;
        const char* key;
    } cases[] = {
        {"a_x", "a_x"}, {"d_dim", "d_dim"}, {"m_x", "m_x"}, {"ea_flag", "ea_flag"},
        {"a", "a_a"}, {"d", "a_d"}, {"m", "a_m"}, {"ea", "a_ea"}, {"e_x", "a_e_x"},
        {"e", "a_e"}, {"A_x", "a_A_x"}, {"_x", "a__x"}, {"", "a_"}, {"eb_x", "a_eb_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        props p = required;
        p[c.name] = "v";
        std::string payload;
        ASSERT_TRUE(build_payload(p, payload));
        EXPECT_EQ(payload, standard_fields({{"a", "k1"}, {"b", "c1"}, {"e", "click"}}) + "&" +
                               c.key + "=v");
    }

    // Byte order of the names as written: upper case first, bytes above 0x7F last.
    props p = required;
    // Here m_x comes before zeta although zeta is sent as a_zeta: sorting the prefixed keys
    // instead would put m_x last.
    for (const char* name : {"zeta", "Alpha", "m_x", "\xc3\xa9t\xc3\xa9", "a_b"}) p[name] = "1";
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_EQ(payload.substr(payload.find("&cm=") + 4),
              "&a_Alpha=1&a_b=1&m_x=1&a_zeta=1&a_\xc3\xa9t\xc3\xa9=1");
}

TEST(Payload, ValuesAreCopiedVerbatim) {
    props p = required;
    // The explicit length keeps the bytes after the embedded NUL, where a plain C string would
    // end.
    std::string odd("x&y=z\0%20\n\xff", 11);
    p["currentUrl"] = odd;
    p["note"] = odd;
    p["empty"] = "";
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    // The neighbouring field g closes the match, which shows that the value was neither cut short
    // nor escaped.
    EXPECT_NE(payload.find("&f=" + odd + "&g="), std::string::npos);
    EXPECT_EQ(payload.substr(payload.find("&cm=")), "&cm=&a_empty=&a_note=" + odd);
}

// Standard names match exactly: a different capital or a trailing space makes a custom property,
// which can stand beside the real field in one map.
TEST(Payload, NamesThatOnlyResembleStandardOnesAreCustom) {
    props p = required;
    p["AppKey"] = "1";
    p["tag-class "] = "2";
    p["tag-class"] = "3";
    std::string payload;
    ASSERT_TRUE(build_payload(p, payload));
    EXPECT_NE(payload.find("&bt=3&"), std::string::npos);
    EXPECT_EQ(payload.substr(payload.find("&cm=")), "&cm=&a_AppKey=1&a_tag-class =2");
}

}  // namespace
