// The request parser: http-parser does the HTTP syntax, this file the
// collector's rules and the limits.
#include <http_parser.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "collector.h"
#include "text.h"

namespace velmora_collector {

namespace {

constexpr std::string_view collector_path = "/zqt.fcgi";
constexpr std::size_t max_trailing_newlines = 4;  // "\n\n", or "\r\n\r\n" from a CRLF client

// tp as the library formats it: "%d" of a 32-bit integer.
std::optional<std::int32_t> parse_tp(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    std::string_view digits = negative ? s.substr(1) : s;
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    if (negative && digits == "0") return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// Watches the head byte by byte for the digits of a Content-Length value.
// http-parser refuses a value that overflows 64 bits as "invalid character",
// where it is only a number too large: the digits past the 18th significant
// one are left out of what http-parser sees, so that its number stays within
// 64 bits, and counted here.  Such a value is 10^18 or more, beyond any limit.
class length_digits {
public:
    static constexpr std::size_t kept = 18;  // below 10^18: far from overflow
    static constexpr std::size_t shown = 40;

    // Takes the next head byte; true when it is to be left out.
    bool drops(char c) {
        switch (state_) {
        case state::before_request:  // http-parser skips empty lines before the request line
            if (c != '\r' && c != '\n') state_ = state::request_line;
            return false;
        case state::request_line:
            if (c == '\n') state_ = state::line_start;
            return false;
        case state::line_start:
            // A blank line ends the head (or makes it malformed); a blank
            // continues the previous line, which http-parser judges.
            if (c == '\r' || c == '\n') {
                state_ = state::done;
                return false;
            }
            name_.clear();
            state_ = c == ' ' || c == '\t' ? state::other_line : state::name;
            return drops(c);
        case state::name:
            if (c == ':') {
                state_ = equals_ignoring_case(name_, "Content-Length") ? state::value_start : state::other_line;
            } else if (c == '\n') {
                state_ = state::line_start;
            } else if (name_.size() <= 16) {
                name_ += c;
            }
            return false;
        case state::value_start:
            if (c == ' ' || c == '\t') return false;
            if (c < '0' || c > '9') return other_line(c);
            significant_ = 0;
            text_.clear();
            state_ = state::value;
            return drops(c);
        case state::value:
            if (c < '0' || c > '9') return other_line(c);
            if (significant_ == 0 && c == '0') return false;  // leading zeros add nothing
            if (++significant_ <= shown) text_ += c;
            if (significant_ <= kept) return false;
            left_out_of_ = significant_;
            return true;
        case state::other_line: return other_line(c);
        case state::done: return false;
        }
        return false;
    }

    // Significant digits of a value that had some left out, or 0.  There is
    // one value at most by the end of a head: http-parser refuses a second.
    std::size_t left_out_of() const noexcept { return left_out_of_; }
    // Its digits, for a message: the first `shown`, then how many there were.
    std::string text() const {
        if (left_out_of_ <= shown) return text_;
        return text_ + "... (" + std::to_string(left_out_of_) + " digits)";
    }

private:
    enum class state { before_request, request_line, line_start, name, value_start, value, other_line, done };

    bool other_line(char c) {
        state_ = c == '\n' ? state::line_start : state::other_line;
        return false;
    }

    state state_ = state::before_request;
    std::string name_;             // the header name so far, as long as it may still match
    std::size_t significant_ = 0;  // of the current value
    std::size_t left_out_of_ = 0;
    std::string text_;             // the current value's first significant digits
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

const header* request::find(std::string_view name) const noexcept {
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name)) return &h;
    return nullptr;
}

struct request_parser::impl {
    limits lim;
    http_parser parser;
    http_parser_settings settings;
    request req;
    parse_status status = parse_status::incomplete;
    std::string reason;
    std::size_t seen = 0;        // bytes fed before the status became final
    bool in_value = false;       // the last header callback was a value
    bool head_done = false;
    bool body_done = false;
    std::size_t trailing_seen = 0;  // CR/LF bytes after the body
    std::uint64_t announced = 0;    // Content-Length (http-parser counts its copy down)
    length_digits length;

    explicit impl(const limits& l) : lim(l) {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
            self(p).req.target.append(at, n);
            return 0;
        };
        settings.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
            auto& s = self(p);
            if (s.in_value || s.req.headers.empty()) s.req.headers.emplace_back();
            s.in_value = false;
            s.req.headers.back().name.append(at, n);
            return 0;
        };
        settings.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
            auto& s = self(p);
            if (s.req.headers.empty()) s.req.headers.emplace_back();
            s.in_value = true;
            s.req.headers.back().value.append(at, n);
            return 0;
        };
        settings.on_headers_complete = [](http_parser* p) { return self(p).check_head() ? 0 : -1; };
        settings.on_body = [](http_parser* p, const char* at, std::size_t n) {
            self(p).req.body.append(at, n);
            return 0;
        };
        settings.on_message_complete = [](http_parser* p) {
            // Stop here: what follows is checked by feed(), never taken for
            // the start of another request.
            self(p).body_done = true;
            http_parser_pause(p, 1);
            return 0;
        };
    }

    static impl& self(http_parser* p) { return *static_cast<impl*>(p->data); }

    bool refuse(parse_status s, std::string why) {
        status = s;
        reason = std::move(why);
        return false;
    }

    // The collector's rules for the head; false (and a final status) when it
    // breaks one.
    bool check_head() {
        head_done = true;
        for (auto& h : req.headers) h.value = std::string(trim_blanks(h.value));
        if (parser.method != HTTP_POST)
            return refuse(parse_status::malformed,
                          std::string("method ") + http_method_str(static_cast<http_method>(parser.method)) +
                              ", expected POST");
        if (parser.http_major != 1)
            return refuse(parse_status::malformed, "HTTP/" + std::to_string(parser.http_major) + "." +
                                                       std::to_string(parser.http_minor) + ", expected HTTP/1.1");
        req.http_minor = parser.http_minor;

        http_parser_url url;
        http_parser_url_init(&url);
        if (http_parser_parse_url(req.target.data(), req.target.size(), 0, &url) != 0)
            return refuse(parse_status::malformed, "request target " + quoted(req.target) + " is not a URL");
        auto part = [&](int field) -> std::string_view {
            if (!(url.field_set & (1u << field))) return {};
            return std::string_view(req.target).substr(url.field_data[field].off, url.field_data[field].len);
        };
        if (part(UF_PATH) != collector_path)
            return refuse(parse_status::malformed,
                          "path " + quoted(part(UF_PATH)) + ", expected " + std::string(collector_path));
        if (!check_query(part(UF_QUERY))) return false;

        std::size_t hosts = 0, forwards = 0;
        for (const auto& h : req.headers) {
            if (equals_ignoring_case(h.name, "Host")) ++hosts;
            if (equals_ignoring_case(h.name, "Vlm-Forward-Ip")) ++forwards;
        }
        if (hosts == 0) return refuse(parse_status::malformed, "no Host header");
        if (hosts > 1) return refuse(parse_status::malformed, "more than one Host header");
        if (forwards > 1) return refuse(parse_status::malformed, "more than one Vlm-Forward-Ip header");
        if (const header* f = req.find("Vlm-Forward-Ip")) req.forward_ip = f->value;

        if (parser.uses_transfer_encoding || (parser.flags & F_CHUNKED))
            return refuse(parse_status::malformed, "Transfer-Encoding is not accepted, send Content-Length");
        if ((parser.flags & (F_UPGRADE | F_CONNECTION_UPGRADE)) == (F_UPGRADE | F_CONNECTION_UPGRADE))
            return refuse(parse_status::malformed, "protocol upgrade is not accepted");
        if (!(parser.flags & F_CONTENTLENGTH)) return refuse(parse_status::malformed, "no Content-Length header");
        // Over 10^18 bytes when digits were left out: beyond any limit.
        if (length.left_out_of() > 0 || parser.content_length > lim.max_body) {
            std::string value = length.left_out_of() > 0 ? length.text() : std::to_string(parser.content_length);
            return refuse(parse_status::too_large, "Content-Length " + value + " is larger than the limit of " +
                                                       std::to_string(lim.max_body) + " bytes");
        }
        // No reserve(): memory follows the bytes that arrive, not what a head announces.
        announced = parser.content_length;

        const header* type = req.find("Content-Type");
        if (type == nullptr)
            req.notes.push_back("no Content-Type header, expected text/plain");
        else if (!equals_ignoring_case(type->value, "text/plain"))
            req.notes.push_back("Content-Type " + quoted(type->value) + ", expected text/plain");
        return true;
    }

    bool check_query(std::string_view query) {
        std::size_t tps = 0;
        std::string others;
        while (true) {
            std::size_t amp = query.find('&');
            std::string_view param = query.substr(0, amp);
            std::size_t eq = param.find('=');
            if (param.substr(0, eq) == "tp") {
                ++tps;
                auto v = eq == std::string_view::npos ? std::nullopt : parse_tp(param.substr(eq + 1));
                if (!v) return refuse(parse_status::malformed, "tp " + quoted(param) + " is not a 32-bit decimal integer");
                req.tp = *v;
            } else if (!param.empty()) {
                others += others.empty() ? "" : ", ";
                others += quoted(param);
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
        if (tps == 0) return refuse(parse_status::malformed, "no tp in the query");
        if (tps > 1) return refuse(parse_status::malformed, "tp sent more than once in the query");
        if (!others.empty()) req.notes.push_back("query parameters besides tp: " + others);
        return true;
    }

    // Runs http-parser over [data, data + size); returns the bytes it took,
    // and sets a final status on error or at the end of the message.
    std::size_t execute(const char* data, std::size_t size) {
        std::size_t n = http_parser_execute(&parser, &settings, data, size);
        if (status != parse_status::incomplete) return n;  // a rule of check_head()
        if (body_done) {
            status = parse_status::complete;
            return n;
        }
        auto err = HTTP_PARSER_ERRNO(&parser);
        if (err == HPE_HEADER_OVERFLOW)
            refuse(parse_status::too_large, "head larger than the limit of " + std::to_string(lim.max_head) + " bytes");
        else if (err != HPE_OK)
            refuse(parse_status::malformed, std::string("malformed request: ") + http_errno_description(err));
        return n;
    }

    // execute() over head bytes, without the bytes `length` leaves out;
    // returns the bytes taken, left-out ones included.
    std::size_t execute_head(const char* data, std::size_t size) {
        std::size_t off = 0;
        while (off < size) {
            std::size_t run = 0;
            while (off + run < size && !length.drops(data[off + run])) ++run;
            std::size_t n = run > 0 ? execute(data + off, run) : 0;
            off += n;
            if (n < run || status != parse_status::incomplete || head_done) break;
            if (off < size) ++off;  // the byte left out
        }
        return off;
    }

    parse_status feed(const char* data, std::size_t size) {
        std::size_t off = 0;
        while (status == parse_status::incomplete && off < size) {
            // Until the head is complete, never hand over more than the head
            // may still take: the limit is exact, and nothing is buffered.
            std::size_t slice = size - off;
            if (!head_done) {
                std::size_t room = lim.max_head - std::min(seen, lim.max_head);
                if (room == 0) {
                    refuse(parse_status::too_large,
                           "head larger than the limit of " + std::to_string(lim.max_head) + " bytes");
                    break;
                }
                slice = std::min(slice, room);
            }
            std::size_t n = head_done ? execute(data + off, slice) : execute_head(data + off, slice);
            off += n;
            seen += n;
            if (n == 0 && status == parse_status::incomplete) {
                refuse(parse_status::malformed, "malformed request");  // not expected from http-parser
                break;
            }
        }
        if (status == parse_status::complete) check_trailing(data + off, size - off);
        return status;
    }

    // What came with the end of the body: at most a few line feeds.
    void check_trailing(const char* data, std::size_t size) {
        trailing_seen += size;
        bool only_newlines = std::all_of(data, data + size, [](char c) { return c == '\n' || c == '\r'; });
        if (!only_newlines || trailing_seen > max_trailing_newlines)
            refuse(parse_status::malformed, "bytes after the Content-Length body (is Content-Length too small?)");
        seen += size;
    }

    parse_status finish() {
        if (status != parse_status::incomplete) return status;
        if (!head_done)
            refuse(parse_status::malformed, "connection closed before the end of the head");
        else
            refuse(parse_status::malformed, "connection closed after " + std::to_string(req.body.size()) + " of " +
                                                std::to_string(announced) + " body bytes");
        return status;
    }
};

request_parser::request_parser(const limits& l) : impl_(std::make_unique<impl>(l)) {}
request_parser::~request_parser() = default;

parse_status request_parser::feed(const char* data, std::size_t size) {
    if (impl_->status != parse_status::incomplete || size == 0) return impl_->status;
    return impl_->feed(data, size);
}

parse_status request_parser::finish() { return impl_->finish(); }
parse_status request_parser::status() const noexcept { return impl_->status; }

int request_parser::http_status() const noexcept {
    switch (impl_->status) {
    case parse_status::malformed: return 400;
    case parse_status::too_large: return 413;
    default: return 0;
    }
}

const std::string& request_parser::reason() const noexcept { return impl_->reason; }
const request& request_parser::result() const noexcept { return impl_->req; }
std::size_t request_parser::bytes_seen() const noexcept { return impl_->seen; }

}  // namespace velmora_collector
