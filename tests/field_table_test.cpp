/*
 * Checks the field table against a copy written out by hand, so a code that is added, dropped,
 * renamed or moved has to be changed here as well. The expected pairs fix both the payload order
 * of the codes and the name each one looks up. The other tests cover the separate map sorted by
 * code, and the empty answer for strings that are not codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "reporting/field_table.h"
#include "velmora.h"

namespace {

// The table as the collector knows it, in payload order.
const char* const expected[][2] = {
    {"a", "appKey"}, {"b", "firstPartyCookie"}, {"c", "sessionId"}, {"e", "eventType"},
    {"f", "currentUrl"}, {"g", "onlineTimes"}, {"i", "visitorType"}, {"j", "visitorLocaltime"},
    {"k", "appChannel"}, {"l", "deviceType"}, {"m", "deviceName"}, {"n", "deviceBrand"},
    {"o", "os"}, {"p", "osVersion"}, {"q", "appVersion"}, {"r", "ua"}, {"s", "resolution"},
    {"t", "cookiePlugin"}, {"u", "network"}, {"v", "directorPlugin"}, {"w", "flashPlugin"},
    {"x", "gearsPlugin"}, {"y", "javaPlugin"}, {"z", "pdfPlugin"}, {"aa", "quicktimePlugin"},
    {"ab", "realplayerPlugin"}, {"ac", "silverlightPlugin"}, {"ad", "windowsmediaPlugin"},
    {"af", "loadTime"}, {"ag", "tag_elem"}, {"ah", "dmd"}, {"ai", "dsh"}, {"ak", "ccp"},
    {"al", "longitude"}, {"am", "latitude"}, {"an", "tag_position"}, {"ao", "frequency"},
    {"ap", "userId"}, {"aq", "userRegisterUrl"}, {"ar", "userGender"}, {"as", "userAge"},
    {"at", "userType"}, {"au", "userLevel"}, {"av", "userProvince"}, {"aw", "userCity"},
    {"ax", "browserEngine"}, {"ay", "browserName"}, {"az", "browserVersion"}, {"ba", "language"},
    {"bb", "registerTime"}, {"bc", "registerRegion"}, {"bd", "innerReferUrl"},
    {"be", "firstReferUrl"}, {"bf", "window_width"}, {"bg", "window_height"},
    {"bh", "page_height"}, {"bi", "browse_height"}, {"bj", "firstAccessTime"}, {"bl", "utm"},
    {"bm", "trailtime"}, {"bn", "formtag"}, {"bo", "formeltag"}, {"bp", "formel_time"},
    {"bq", "formel_fre"}, {"br", "form_time"}, {"bs", "form_ablist"}, {"bt", "tag-class"},
    {"bu", "product_id"}, {"bv", "product_price"}, {"bw", "discountprice"},
    {"bx", "productcount"}, {"by", "orderid"}, {"bz", "orderprice"},
    {"ca", "discountorderprice"}, {"cb", "freight"}, {"cd", "unitprice"},
    {"ce", "discountunitprice"}, {"cf", "discountsku"}, {"cg", "discountspu"},
    {"ch", "first_class"}, {"ci", "second_class"}, {"cj", "third_class"}, {"ck", "error_msg"},
    {"cl", "record_key"}, {"cm", "recording"},
};

TEST(FieldTable, CodesInPayloadOrderAndEveryCodeLooksUpItsName) {
    using velmora_detail::field_codes;
    // Fatal on purpose: with unequal sizes the loop below could index past the end of expected.
    ASSERT_EQ(field_codes.size(), std::size(expected));
    for (std::size_t i = 0; i < field_codes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field_codes[i], expected[i][0]);
        EXPECT_EQ(velmora::lookup(expected[i][0]), expected[i][1]);
    }
}

// This order differs from the payload's: "aa" follows "z" there but comes before "b" here. The
// strict comparison of neighbours also rules out a duplicate code.
TEST(FieldTable, NamesMapIsSortedByteWiseByCode) {
    using velmora_detail::field_names;
    for (std::size_t i = 1; i < field_names.size(); ++i)
        EXPECT_LT(field_names[i - 1].code, field_names[i].code);
}

TEST(FieldTable, LookupOfAnythingElseIsEmpty) {
    // The first six are gaps in the table's lettering and "cn" is the code just past its end. The
    // rest try wrong case, the empty string, a trailing space, an extra letter and a name given in
    // place of a code. The last needs its explicit length of 2: without it the string would stop
    // at the NUL and become "a", which is a real code.
    const std::string misses[] = {"d", "h", "ae", "aj", "bk", "cc", "A", "Aa", "", "a ",
                                  "cn", "aaa", "appKey", std::string("a\0", 2)};
    for (const auto& code : misses) {
        SCOPED_TRACE(code);
        EXPECT_EQ(velmora::lookup(code), "");
    }
}

}  // namespace
