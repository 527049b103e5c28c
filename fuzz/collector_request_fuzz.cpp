// Fuzz target: the local collector's request handling.  Arbitrary bytes go to
// a request_parser in chunks of arbitrary sizes, with the same outcome as in
// one piece; a complete request goes through process(), and a decoded event
// through both renderers.  With small limits, nothing may hold more than a
// small multiple of them.
//
// Input layout:
//   byte 0      flags: bit 0 the rest is a payload, sent as the library sends
//               it (gzip, then its request bytes) instead of raw request
//               bytes; bit 1 the peer closes after the last chunk (finish())
//   bytes 1-2   chunk plan: byte 1 seeds the sizes, byte 2 is the largest
//               chunk (0: everything at once)
//   then        request bytes, or: tp (4 bytes, little-endian), a forwarded
//               address length byte and that many bytes, then the payload
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "collector.h"
#include "delivery/request.h"
#include "reporting/field_table.h"
#include "velmora.h"

namespace {

using namespace velmora_collector;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "collector request: %s\n", what);
        std::abort();
    }
}

limits small_limits() {
    limits l;
    l.max_head = 512;
    l.max_body = 1024;
    l.max_payload = 2048;
    return l;
}

const limits lim = small_limits();

// Messages quote at most 60 bytes of input, each as up to 4 characters.
constexpr std::size_t max_message = 1024;

std::size_t held_by(const request& r) {
    std::size_t n = r.target.size() + (r.forward_ip ? r.forward_ip->size() : 0);
    for (const auto& h : r.headers) n += h.name.size() + h.value.size();
    return n;
}

void check_request(const request_parser& p, std::size_t fed) {
    const request& r = p.result();
    check(p.bytes_seen() <= fed, "counted more bytes than were fed");
    check(r.body.size() <= lim.max_body, "the body holds more than max_body");
    check(r.headers.size() <= lim.max_head, "more headers than head bytes");
    // The forwarded address is a copy of one header value.
    check(held_by(r) <= 2 * lim.max_head, "the head holds more than twice max_head");
    std::size_t notes = 0;
    for (const auto& n : r.notes) notes += n.size();
    // Each query parameter is quoted in a note: at most four characters a byte.
    check(notes <= 4 * lim.max_head + max_message, "the notes hold more than a small multiple of max_head");
    check(p.reason().size() <= max_message, "a reason longer than a message may be");
    switch (p.status()) {
    case parse_status::incomplete:
    case parse_status::complete: check(p.http_status() == 0 && p.reason().empty(), "a status without a reason"); break;
    case parse_status::malformed: check(p.http_status() == 400 && !p.reason().empty(), "malformed is not 400"); break;
    case parse_status::too_large: check(p.http_status() == 413 && !p.reason().empty(), "too large is not 413"); break;
    }
}

// The bytes below 0x20 that JSON escapes (DEL needs no escape and stays).
bool has_control_bytes(std::string_view s, bool newlines_allowed) {
    for (unsigned char c : s)
        if (c < 0x20 && !(newlines_allowed && c == '\n')) return true;
    return false;
}

void check_event(const event& e) {
    std::size_t held = 0, problems = 0;
    for (const auto& f : e.standard) held += f.value.size();
    for (const auto& f : e.custom) held += f.key.size() + f.value.size();
    for (const auto& p : e.problems) {
        check(p.size() <= 4 * max_message, "a problem longer than a message may be");
        problems += p.size();
    }
    check(held <= lim.max_payload, "the event holds more than the payload");
    check(e.standard.size() <= velmora_detail::field_count, "more standard fields than the table has");
    check(e.custom.size() <= lim.max_payload / 2 + 1, "more custom fields than the payload has pieces");
    // 100 listed, one counting the rest, and any notes of the request.
    check(e.problems.size() <= 101 + 8, "more problems than the cap");

    const std::string json = render_json(e);
    check(json.size() > 2 && json.front() == '{' && json.back() == '}', "render_json is not one object");
    check(!has_control_bytes(json, false), "render_json holds a control byte");
    const std::string pretty = render_pretty(e);
    check(!pretty.empty() && pretty.back() == '\n', "render_pretty does not end in a newline");
    check(!has_control_bytes(pretty, true), "render_pretty holds a control byte other than a newline");
    // Escapes take at most six characters a byte.
    const std::size_t bound = 6 * (held + problems) + 64 * (e.standard.size() + e.custom.size()) + 4096;
    check(json.size() <= bound && pretty.size() <= bound, "a rendering larger than its escaped fields");
}

struct chunk_plan {
    std::uint32_t state;
    std::size_t largest;
    std::size_t next(std::size_t left) {
        if (largest == 0) return left;
        state = state * 1103515245u + 12345u;
        std::size_t n = 1 + (state >> 16) % largest;
        return n < left ? n : left;
    }
};

// Feeds `bytes` in chunks; returns the final status (after finish() if asked).
parse_status feed_all(request_parser& p, std::string_view bytes, chunk_plan plan, bool close_after) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const parse_status was = p.status();
        const std::size_t seen = p.bytes_seen();
        std::size_t n = plan.next(bytes.size() - off);
        parse_status s = p.feed(bytes.data() + off, n);
        off += n;
        check_request(p, off);
        if (was != parse_status::incomplete) {
            check(s == was && p.bytes_seen() == seen, "input after a final status changed the parser");
        }
    }
    if (close_after) {
        const parse_status was = p.status();
        parse_status s = p.finish();
        check(was == parse_status::incomplete ? s == parse_status::malformed : s == was,
              "finish() is not malformed for an incomplete request, or changed a final status");
        check_request(p, off);
    }
    return p.status();
}

bool same_request(const request& a, const request& b) {
    if (a.target != b.target || a.http_minor != b.http_minor || a.tp != b.tp || a.forward_ip != b.forward_ip ||
        a.body != b.body || a.notes != b.notes || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    return true;
}

// How the bytes arrive does not change the outcome: the same status, reason
// and request as when they come in one piece.  The one exception is bytes
// after the body: in one piece they are seen and refused, while a request
// complete before they arrive has already been answered.
void check_same_as_whole(const request_parser& chunked, std::string_view bytes, bool close_after) {
    request_parser whole(lim);
    whole.feed(bytes.data(), bytes.size());
    if (close_after) whole.finish();
    if (whole.status() == parse_status::malformed && chunked.status() == parse_status::complete &&
        whole.reason().rfind("bytes after the Content-Length body", 0) == 0)
        return;
    check(chunked.status() == whole.status(), "the status depends on how the bytes arrive");
    check(chunked.reason() == whole.reason(), "the reason depends on how the bytes arrive");
    if (whole.status() == parse_status::complete)
        check(same_request(chunked.result(), whole.result()), "the request depends on how the bytes arrive");
}

std::uint32_t little_endian(std::string_view s) {
    std::uint32_t v = 0;
    for (std::size_t i = s.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[i]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const chunk_plan plan{data[1], data[2]};
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);

    std::string bytes;
    std::string payload;
    std::int32_t tp = 0;
    std::string address;
    parse_status expected = parse_status::complete;
    const bool library_request = flags & 1;
    if (library_request) {
        // tp, the address and the payload, made into the library's request.
        if (rest.size() < 5) return 0;
        tp = static_cast<std::int32_t>(little_endian(rest.substr(0, 4)));
        std::size_t n = static_cast<unsigned char>(rest[4]);
        rest.remove_prefix(5);
        if (n > rest.size()) n = rest.size();
        address.assign(rest.data(), n);
        rest.remove_prefix(n);
        address.resize(address.find('\0') == std::string::npos ? address.size() : address.find('\0'));
        if (!velmora_detail::forward_ip_is_clean(address.c_str())) return 0;
        payload.assign(rest.data(), rest.size());
        std::string body = payload;
        const std::int32_t length = velmora::gzip(body);
        static const velmora_detail::endpoint to{"127.0.0.1", 8080};
        const velmora_detail::request_head head{&to, address.c_str(), tp, length};
        bytes = velmora_detail::request_bytes(head, body.data());
        if (velmora_detail::head_size(head) > lim.max_head || static_cast<std::size_t>(length) > lim.max_body)
            expected = parse_status::too_large;
    } else {
        bytes.assign(rest.data(), rest.size());
    }

    request_parser p(lim);
    const parse_status s = feed_all(p, bytes, plan, flags & 2);
    check_same_as_whole(p, bytes, flags & 2);
    // The library's request is accepted whole, however it arrives, unless it
    // is larger than the limits.
    if (library_request) check(s == expected, "the library's request was not accepted, or not held to the limits");
    if (s != parse_status::complete) return 0;

    const outcome o = process(p.result(), lim);
    check(o.status == 200 || o.status == 400 || o.status == 413, "an outcome other than 200, 400 or 413");
    check(o.decoded.has_value() == (o.status == 200), "an event without 200, or 200 without one");
    check(o.status == 200 || !o.reason.empty(), "a refusal without a reason");
    check(o.reason.size() <= max_message, "a reason longer than a message may be");
    if (library_request) {
        check(o.status == (payload.size() <= lim.max_payload ? 200 : 413),
              "the library's gzip body was not inflated, or not held to max_payload");
    }
    if (!o.decoded) return 0;
    check_event(*o.decoded);
    if (library_request) {
        check(o.decoded->tp == tp, "tp changed");
        // Header values lose their surrounding blanks, as HTTP has it.
        std::string_view sent = address;
        while (!sent.empty() && (sent.front() == ' ' || sent.front() == '\t')) sent.remove_prefix(1);
        while (!sent.empty() && (sent.back() == ' ' || sent.back() == '\t')) sent.remove_suffix(1);
        check(o.decoded->forward_ip == (address.size() > 6 ? std::optional<std::string>(sent) : std::nullopt),
              "the forwarded address changed");
    }
    return 0;
}
