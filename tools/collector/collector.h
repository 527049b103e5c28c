// The local collector's request handling, without any I/O.
//
// The road of one request: feed the bytes read from a connection to a
// request_parser until it reports a final status; for a complete request,
// process() inflates the body, decodes the payload and says what to answer;
// reply_bytes() gives the HTTP reply and render_json() / render_pretty() the
// decoded event for output.
//
// Every function here takes untrusted bytes: nothing reads outside the buffers
// it is given, nothing throws on malformed input (only std::bad_alloc can pass
// through), and memory use is bounded by `limits` (decoding holds a small
// multiple of the payload).  There is no global state: separate objects may be
// used from separate threads.
#ifndef VELMORA_COLLECTOR_H
#define VELMORA_COLLECTOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_collector {

// What one request may make the collector hold.
struct limits {
    std::size_t max_head = 8 * 1024;        // request line and headers, blank line included
    std::size_t max_body = 1024 * 1024;     // Content-Length
    std::size_t max_payload = 1024 * 1024;  // the body once inflated
};

struct header {
    std::string name;   // as sent
    std::string value;  // leading and trailing blanks removed
};

// A complete request, as request_parser accepted it.
struct request {
    std::string target;                     // request target as sent: /zqt.fcgi?tp=1
    unsigned http_minor = 1;                // HTTP/1.x
    std::int32_t tp = 0;                    // the query parameter tp
    std::optional<std::string> forward_ip;  // Vlm-Forward-Ip, when sent
    std::vector<header> headers;            // in the order sent
    std::string body;                       // exactly Content-Length bytes
    // Oddities that do not make the request malformed (an unexpected
    // Content-Type, extra query parameters); they open the event's problems.
    std::vector<std::string> notes;

    // The first header of that name (case-insensitive), or null.
    const header* find(std::string_view name) const noexcept;
};

enum class parse_status {
    incomplete,  // more bytes are needed
    complete,    // result() holds the request
    malformed,   // answer 400 with reason()
    too_large,   // answer 413 with reason()
};

// Incremental parser of one collector request: POST /zqt.fcgi?tp=<int32>
// HTTP/1.x, a Host header, a Content-Length body (no Transfer-Encoding), lines
// ending in LF or CRLF.  Up to four CR/LF bytes may follow the body (the
// library sends two line feeds); anything else after the body is malformed.
// The head is checked as soon as it is complete, so an oversized or wrong
// request is refused before its body is read.
class request_parser {
public:
    explicit request_parser(const limits& l = {});
    ~request_parser();
    request_parser(const request_parser&) = delete;
    request_parser& operator=(const request_parser&) = delete;

    // Parses the next `size` bytes.  Once the status is final (not
    // incomplete), further input is ignored and the status stays.
    parse_status feed(const char* data, std::size_t size);
    // The peer closed its side: an incomplete request becomes malformed.
    parse_status finish();

    parse_status status() const noexcept;
    // 400 (malformed) or 413 (too large), 0 otherwise.
    int http_status() const noexcept;
    // Why the request was refused; empty otherwise.
    const std::string& reason() const noexcept;
    // The request; complete only when status() is complete.
    const request& result() const noexcept;
    // Bytes accepted by feed() so far (until the status became final).
    std::size_t bytes_seen() const noexcept;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

enum class inflate_status { ok, invalid, too_large };

struct inflate_result {
    inflate_status status = inflate_status::invalid;
    std::string data;    // the inflated bytes when ok
    std::string reason;  // why not, otherwise
};

// Inflates `gz`, which must be exactly one complete gzip member (checksum and
// length verified, nothing after it); more than `max_output` inflated bytes
// give too_large without inflating further.
inflate_result inflate_gzip(std::string_view gz, std::size_t max_output);

struct standard_field {
    std::string_view code;  // wire code, "a"
    std::string_view name;  // property name, "appKey" (static storage)
    std::string value;
};

struct custom_field {
    std::string key;  // as sent, "a_color"
    std::string value;
};

// One decoded event.
struct event {
    std::int32_t tp = 0;
    std::optional<std::string> forward_ip;
    std::vector<standard_field> standard;  // in payload order, first of each key
    std::vector<custom_field> custom;      // in payload order, first of each key; unknown keys too
    std::vector<std::string> problems;     // empty for a payload as the library builds it

    // The value of a standard field by property name, or of a custom key; null if absent.
    const std::string* standard_value(std::string_view name) const noexcept;
    const std::string* custom_value(std::string_view key) const noexcept;
};

// Splits a payload into key=value fields at '&' and the first '=' of each,
// sorts them into standard fields (wire codes of the field table) and custom
// properties, and lists every problem: fields without '=' or without a key,
// unknown keys (neither a wire code nor a custom prefix a_, d_, m_, ea_), keys
// sent more than once (a value holding '&' or '=' can smuggle a field),
// standard fields after custom ones or out of table order (the fewest fields
// that break the order), required fields missing or empty, standard fields
// missing.  At most 100 problems are listed, then one line counts the rest.
// tp and forward_ip are left unset.
event decode_payload(std::string_view payload);

// What to do with a complete request.
struct outcome {
    int status = 400;              // 200, 400 or 413
    std::string reason;            // why not 200
    std::optional<event> decoded;  // set when status is 200
};

// Inflates and decodes the request's body.  A body that is not one gzip member
// is malformed (400); one that inflates beyond l.max_payload is too large (413).
// Payload problems do not fail the request: they are listed in the event.
outcome process(const request& r, const limits& l = {});

// The HTTP reply: status line, Content-Type text/plain, Content-Length,
// Connection: close, then `body` (a newline is added when missing).
std::string reply_bytes(int status, std::string_view body);

// `bytes` as a JSON string, quotes included.  Valid UTF-8 is written as it is,
// with '"', '\\' and the bytes below 0x20 escaped as JSON requires.  Each byte
// that is not part of a valid UTF-8 sequence (80-ff) is written as the lone
// low surrogate \udcXX, XX being the byte, as Python's surrogateescape error
// handler reads it: valid UTF-8 never holds a surrogate, so distinct bytes
// give distinct strings, and mapping U+DC80-U+DCFF back to bytes recovers
// them exactly.
std::string json_string(std::string_view bytes);

// The event as one line of JSON without a newline, every string written by
// json_string():
// {"tp":..,"forward_ip":..|null,"standard":{name:value,..},"custom":{key:value,..},"problems":[..]}
// A key given twice keeps its first place and takes the last value.
std::string render_json(const event& e);

// The event as a readable block ending in a newline: standard fields with a
// value, custom properties, problems; every value quoted by json_string(), so
// that control bytes are escaped.
std::string render_pretty(const event& e);

struct listen_address {
    std::string host;  // dotted IPv4 address
    std::uint16_t port = 0;
};

// "127.0.0.1:8080" -> {"127.0.0.1", 8080}; "localhost" stands for 127.0.0.1;
// port 0 allowed (any free port).  Nothing for any other text, with `why`
// (when given) set to a message saying what is wanted.
std::optional<listen_address> parse_listen_address(std::string_view text, std::string* why = nullptr);

}  // namespace velmora_collector

#endif
