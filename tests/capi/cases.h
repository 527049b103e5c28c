/* The table of events that the C program and the C++ tests both send: C99
 * and C++.  A field's value is `value` repeated `repeat` times. */
#ifndef VELMORA_TEST_CAPI_CASES_H
#define VELMORA_TEST_CAPI_CASES_H

#include <stddef.h>
#include <stdint.h>

/* Text is held as a pointer plus a length because names and values may contain NUL bytes, where
   strlen() would stop early. The full value is value_len * repeat bytes long, so code that needs
   it in one piece has to build it first when repeat is above 1. */
struct capi_field {
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
    size_t repeat;
};

/* Lengths from the literals, so that NUL bytes inside them count. */
#define CAPI_FIELD(n, v) {n, sizeof(n) - 1, v, sizeof(v) - 1, 1}
/* Stores one period of a long value instead of the whole: the 20 bytes of "payload" below, times
   50000, make 1,000,000 bytes. Both strings must be literals, since sizeof on a pointer would give
   the size of the pointer. */
#define CAPI_REPEATED(n, v, times) {n, sizeof(n) - 1, v, sizeof(v) - 1, times}

/* `count` is written by hand and must not exceed the length of the array behind `fields`. It may
   be smaller: the "empty event" row takes 0 of the six fields in capi_standard. */
struct capi_case {
    const char* title;
    const char* forward_ip; /* may be null */
    int32_t tp;
    size_t count;
    const struct capi_field* fields;
};

static const struct capi_field capi_standard[] = {
    CAPI_FIELD("appKey", "app-1"),          CAPI_FIELD("firstPartyCookie", "cookie-2"),
    CAPI_FIELD("eventType", "click"),       CAPI_FIELD("currentUrl", "https://example.test/a?b=c&d"),
    CAPI_FIELD("sessionId", "s-3"),         CAPI_FIELD("recording", "yes"),
};
static const struct capi_field capi_custom[] = {
    CAPI_FIELD("appKey", "k"),       CAPI_FIELD("firstPartyCookie", "c"), CAPI_FIELD("eventType", "view"),
    CAPI_FIELD("color", "red"),      CAPI_FIELD("a_kept", "1"),           CAPI_FIELD("d_kept", "2"),
    CAPI_FIELD("m_kept", "3"),       CAPI_FIELD("ea_kept", "4"),          CAPI_FIELD("A_not_a_prefix", "5"),
    CAPI_FIELD("", "empty name"),    CAPI_FIELD("no value", ""),
};
/* The first value counts as 4 bytes here, while strlen() would see 1. */
static const struct capi_field capi_nul_bytes[] = {
    CAPI_FIELD("appKey", "k\0ey"),   CAPI_FIELD("firstPartyCookie", "\0"), CAPI_FIELD("eventType", "e\0\0"),
    CAPI_FIELD("na\0me", "v\0al"),   CAPI_FIELD("userId", "\0\0\0u"),
};
static const struct capi_field capi_large[] = {
    CAPI_FIELD("appKey", "k"), CAPI_FIELD("firstPartyCookie", "c"), CAPI_FIELD("eventType", "big"),
    CAPI_REPEATED("currentUrl", "/path/segment", 5000),
    CAPI_REPEATED("payload", "0123456789abcdef\0\x01\x7f\xff", 50000),
};
static const struct capi_field capi_no_cookie[] = {
    CAPI_FIELD("appKey", "k"), CAPI_FIELD("eventType", "click"), CAPI_FIELD("currentUrl", "/x"),
};
static const struct capi_field capi_empty_event_type[] = {
    CAPI_FIELD("appKey", "k"), CAPI_FIELD("firstPartyCookie", "c"), CAPI_FIELD("eventType", ""),
};

/* Events that are sent come first: capi_sent_cases of them. */
static const struct capi_case capi_cases[] = {
    {"standard fields, forward address", "192.168.10.20", 3, 6, capi_standard},
    {"custom names and their prefixes", NULL, -1, 11, capi_custom},
    {"NUL bytes in names and values, short forward address", "1.2.3", 0, 5, capi_nul_bytes},
    {"large values", "10.0.0.1", INT32_MAX, 5, capi_large},
    {"firstPartyCookie missing", "10.0.0.1", 1, 3, capi_no_cookie},
    {"eventType empty", NULL, 1, 3, capi_empty_event_type},
    {"empty event", NULL, 1, 0, capi_standard},
    {"forward address with a line feed", "10.0.0.1\nX: y", 1, 6, capi_standard},
};
#define CAPI_CASE_COUNT (sizeof capi_cases / sizeof capi_cases[0])
/* Counted by hand over the first four rows. A new row that is sent goes before "firstPartyCookie
   missing" and raises this number. */
#define CAPI_SENT_CASES 4

#endif
