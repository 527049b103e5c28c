// The page's ring, stream frames, request parsing and routing.
#include "ui.h"

#include <arpa/inet.h>
#include <http_parser.h>

#include <algorithm>

#include "reporting/field_table.h"
#include "text.h"

namespace velmora_collector {

namespace detail {
extern const std::string_view page_template;  // page.html, generated into page_html.cpp
}

namespace {

// A frame's text is const and shared, so the ring, a replay and an answer can hold the same bytes
// without copying them, and an event evicted from the ring stays valid for whoever still holds its
// frame.
frame make_frame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The blank line at the end is what makes an event stream client dispatch the event. The frame has
// no id line, so it leaves the client's last event id as it was.
frame missed_frame(std::uint64_t missed) {
    return make_frame("event: missed\ndata: {\"missed\":" + std::to_string(missed) + "}\n\n");
}

// A Last-Event-ID as this ring writes ids: decimal digits, no sign, no
// leading zero, within 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view s) {
    // At most 19 digits, because the largest such number, 9999999999999999999, still fits in 64
    // unsigned bits; the loop below can therefore not overflow. "0" is accepted, "07" is not.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The result is a view into the caller's text and must not outlive it. A value of blanks alone
// comes back empty.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* status_text(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    default: return "Error";
    }
}

// Every reply closes its connection; none carries CORS headers, so that no
// other site's page may read it.
std::string reply_head(int status, std::string_view type, std::size_t length, std::string_view extra = {}) {
    // Each line in extra must end in CRLF itself, as it is pasted between two header lines.
    // Content-Length is the length given, so a caller that sends the body separately must send
    // exactly that many bytes.
    return "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n";
}

std::string reply(int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
    return reply_head(status, type, body.size(), extra).append(body);
}

// The same sentence goes to the client, with a newline added, and into the answer's refusal
// without one. It is moved only after the reply has been built from it.
page_answer refusal(int status, std::string why, std::string_view extra = {}) {
    page_answer a;
    a.status = status;
    a.bytes = reply(status, "text/plain; charset=utf-8", why + "\n", extra);
    a.refusal = std::move(why);
    return a;
}

// The page runs only its own inline script and style, and connects only to
// its own address.
constexpr std::string_view page_headers =
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

// Finds the first parameter with exactly this name: in "a=1&b=2", b gives "2". A parameter without
// '=' is skipped, and "b=" gives an empty value rather than none. Nothing is percent-decoded, and
// the result points into query.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && param.substr(0, eq) == name) return param.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

// ---- the ring

event_ring::event_ring(std::size_t max_events, std::size_t max_bytes)
    : max_events_(std::max<std::size_t>(max_events, 1)), max_bytes_(max_bytes) {}

// Turns one event into a finished stream frame and evicts the oldest ones beyond the bounds. The
// json must be on a single line, since a newline would end the data field early.
frame event_ring::add(std::string_view json) {
    std::uint64_t id = next_++;
    std::string head = "id: " + std::to_string(id) + "\ndata: ";
    std::string bytes;
    bytes.reserve(head.size() + json.size() + 2);
    bytes.append(head).append(json).append("\n\n");
    frame f = make_frame(std::move(bytes));
    // head.size() records where the JSON starts inside the frame, so that json_array() can cut it
    // out again instead of storing it twice.
    entries_.push_back({id, f, head.size()});
    bytes_ += f->size();
    // The rendered array no longer matches the ring. Replies that still hold the old one keep it.
    json_.reset();
    // The newest event always stays, even when it alone exceeds max_bytes_. Otherwise one large
    // event would leave the ring empty.
    while (entries_.size() > 1 && (entries_.size() > max_events_ || bytes_ > max_bytes_)) {
        bytes_ -= entries_.front().bytes->size();
        entries_.pop_front();
    }
    return f;
}

// Ids go on counting after a clear, as next_ is not touched. cleared_through_ remembers the last
// id cleared, so that replay() can tell a viewer that still shows older events and does not report
// those events as missed.
std::size_t event_ring::clear() {
    std::size_t n = entries_.size();
    entries_.clear();
    bytes_ = 0;
    json_.reset();
    cleared_through_ = last_id();
    return n;
}

// Builds what a connecting viewer needs to catch up: a reset if what it shows is out of date, a
// count of events it can no longer get, then the held events after its last id. Without an id it
// simply gets everything held.
std::vector<frame> event_ring::replay(std::optional<std::string_view> last_event_id) const {
    std::vector<frame> out;
    std::uint64_t after = 0;
    if (last_event_id) {
        auto id = parse_id(*last_event_id);
        // An id that is unreadable or higher than any given out cannot come from this ring, for
        // example after the collector was restarted. The viewer is told to start over and, with
        // after still 0, is sent the whole ring.
        if (!id || *id > last_id()) {
            out.push_back(reset_frame());
        } else {
            after = *id;
            // Events the viewer shows from before a clear() it did not see.
            if (after < cleared_through_) out.push_back(reset_frame());
            // Events after it that the bounds pushed out since the last clear().
            std::uint64_t gone_through = entries_.empty() ? last_id() : entries_.front().id - 1;
            // Cleared events do not count as missed. With events 8 to 10 held, no clear and a
            // viewer at 5, gone_through is 7 and the viewer is told that 2 are missing, 6 and 7.
            // After a clear through 6, only event 7 counts.
            std::uint64_t seen = std::max(after, cleared_through_);
            if (gone_through > seen) out.push_back(missed_frame(gone_through - seen));
        }
    }
    // Ids rise from front to back, so a binary search finds the first event after the viewer's
    // last one.
    auto first = std::upper_bound(entries_.begin(), entries_.end(), after,
                                  [](std::uint64_t v, const entry& e) { return v < e.id; });
    for (auto it = first; it != entries_.end(); ++it) out.push_back(it->bytes);
    return out;
}

// Renders the held events as one JSON array, oldest first, or returns the rendering that another
// reply still holds. The ring keeps no ownership of it, so its memory goes once the last holder
// lets go, and the next call renders anew.
frame event_ring::json_array() const {
    if (frame held = json_.lock()) return held;
    ++renderings_;
    std::string out = "[";
    out.reserve(bytes_ + 2);
    for (const auto& e : entries_) {
        if (out.size() > 1) out += ',';
        // Takes only the JSON from the frame: from json_at on, without the two newlines that end
        // it.
        out.append(*e.bytes, e.json_at, e.bytes->size() - e.json_at - 2);
    }
    out += "]\n";
    frame f = make_frame(std::move(out));
    json_ = f;
    return f;
}

const frame& reset_frame() {
    static const frame f = make_frame("event: reset\ndata: {}\n\n");
    return f;
}

// A line that starts with a colon is a comment in an event stream, so the client ignores it and no
// event fires.
const frame& heartbeat_frame() {
    static const frame f = make_frame(": heartbeat\n\n");
    return f;
}

// ---- requests

const header* page_request::find(std::string_view name) const noexcept {
    // Returns the first match when a name is repeated. The pointer is valid only as long as the
    // request's headers stay unchanged.
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name)) return &h;
    return nullptr;
}

std::string_view page_request::path() const noexcept {
    // Without a '?', find gives npos and substr then takes the whole target.
    return std::string_view(target).substr(0, target.find('?'));
}

std::string_view page_request::query() const noexcept {
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

// Joins http_parser's callbacks to one request. The callbacks collect the pieces and record a
// refusal in status and reason, and feed() turns the parser's outcome into a final status.
struct page_request_parser::impl {
    std::size_t max_head, max_body;
    http_parser parser;
    http_parser_settings settings;
    page_request req;
    parse_status status = parse_status::incomplete;
    std::string reason;
    std::size_t seen = 0;
    std::size_t body = 0;
    bool in_value = false;
    bool head_done = false;
    bool done = false;

    impl(std::size_t head_limit, std::size_t body_limit) : max_head(head_limit), max_body(body_limit) {
        http_parser_init(&parser, HTTP_REQUEST);
        // The callbacks find their way back through this pointer, so the object must stay at its
        // address; the owner holds it by unique_ptr.
        parser.data = this;
        http_parser_settings_init(&settings);
        // The target may arrive in several pieces when the request is split over reads, so it is
        // appended, as names and values are below.
        settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
            self(p).req.target.append(at, n);
            return 0;
        };
        settings.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
            auto& s = self(p);
            // A name that follows a value starts a new header; a name that follows a name is the
            // rest of the same one. "Ho" and then "st" thus give one header, Host.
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
        settings.on_headers_complete = [](http_parser* p) {
            auto& s = self(p);
            s.head_done = true;
            // Trimmed only now that the values are whole. Trimming each piece would lose blanks
            // inside a value that was split at them.
            for (auto& h : s.req.headers) h.value = std::string(trim_blanks(h.value));
            s.req.method = http_method_str(static_cast<http_method>(p->method));
            if (p->http_major != 1) {
                s.refuse(parse_status::malformed, "HTTP/" + std::to_string(p->http_major) + "." +
                                                      std::to_string(p->http_minor) + ", expected HTTP/1.1");
                return -1;
            }
            // http_parser sets content_length to the largest 64-bit value when no length was
            // given. A declared length over the limit is refused here, before any of the body is
            // read.
            if (p->content_length != static_cast<std::uint64_t>(-1) && p->content_length > s.max_body) {
                s.refuse(parse_status::too_large, "a body larger than the limit of " + std::to_string(s.max_body) +
                                                      " bytes");
                return -1;
            }
            return 0;
        };
        settings.on_body = [](http_parser* p, const char*, std::size_t n) {
            auto& s = self(p);
            // Counts what really arrives, which also bounds a chunked body that declares no
            // length. The bytes themselves are not kept.
            s.body += n;
            if (s.body <= s.max_body) return 0;
            s.refuse(parse_status::too_large, "a body larger than the limit of " + std::to_string(s.max_body) +
                                                  " bytes");
            return -1;
        };
        settings.on_message_complete = [](http_parser* p) {
            // One request per connection: what may follow is never parsed.
            self(p).done = true;
            // Pausing makes http_parser_execute return at once, with HPE_PAUSED as its error, even
            // if more bytes follow in the buffer.
            http_parser_pause(p, 1);
            return 0;
        };
    }

    static impl& self(http_parser* p) { return *static_cast<impl*>(p->data); }

    void refuse(parse_status s, std::string why) {
        status = s;
        reason = std::move(why);
    }

    parse_status feed(const char* data, std::size_t size) {
        // Until the head is complete, never more than the head may still take.
        if (!head_done) {
            std::size_t room = max_head - std::min(seen, max_head);
            if (room == 0) {
                refuse(parse_status::too_large, "head larger than the limit of " + std::to_string(max_head) + " bytes");
                return status;
            }
            // Splits the input where the head's allowance ends. With a limit of 8192, 8000 bytes
            // seen and 500 new ones, 192 are parsed first. If the head ended within them, the
            // other 308 are parsed as body; if not, the second call finds no room and refuses.
            if (size > room) {
                feed(data, room);
                return status == parse_status::incomplete ? feed(data + room, size - room) : status;
            }
        }
        std::size_t n = http_parser_execute(&parser, &settings, data, size);
        seen += n;
        // A callback that refused has already set a precise reason. The parser's own error would
        // only say that a callback failed, so this check comes first.
        if (status != parse_status::incomplete) return status;
        // Must come before the error check, because a complete request leaves the parser paused
        // and that would read as malformed.
        if (done) {
            status = parse_status::complete;
            return status;
        }
        auto err = HTTP_PARSER_ERRNO(&parser);
        if (err != HPE_OK) refuse(parse_status::malformed, std::string("malformed request: ") + http_errno_description(err));
        return status;
    }
};

page_request_parser::page_request_parser(std::size_t max_head, std::size_t max_body)
    : impl_(std::make_unique<impl>(max_head, max_body)) {}
page_request_parser::~page_request_parser() = default;

parse_status page_request_parser::feed(const char* data, std::size_t size) {
    // A final status is kept whatever is fed later. An empty read must not reach http_parser,
    // which takes a length of zero as the end of the connection.
    if (impl_->status != parse_status::incomplete || size == 0) return impl_->status;
    return impl_->feed(data, size);
}

// For when the client has closed its side. A request still incomplete becomes malformed; a status
// already final stays as it is.
parse_status page_request_parser::finish() {
    if (impl_->status == parse_status::incomplete)
        impl_->refuse(parse_status::malformed, impl_->head_done ? "connection closed before the end of the body"
                                                                : "connection closed before the end of the head");
    return impl_->status;
}

parse_status page_request_parser::status() const noexcept { return impl_->status; }

int page_request_parser::http_status() const noexcept {
    switch (impl_->status) {
    case parse_status::malformed: return 400;
    case parse_status::too_large: return 413;
    // 0 while the request is incomplete and once it is complete, as neither calls for a refusal.
    default: return 0;
    }
}

const std::string& page_request_parser::reason() const noexcept { return impl_->reason; }
const page_request& page_request_parser::result() const noexcept { return impl_->req; }
std::size_t page_request_parser::bytes_seen() const noexcept { return impl_->seen; }

// ---- answers

bool host_names_page(std::string_view host, const listen_address& page) {
    std::string_view name = host;
    // A Host without a port means port 80, the default for http.
    std::uint16_t port = 80;
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        std::string_view digits = host.substr(colon + 1);
        // At most five digits, so v stays below 100000 and cannot overflow before the range check.
        if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return false;
        unsigned v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 65535) return false;
        port = static_cast<std::uint16_t>(v);
    }
    if (port != page.port || name.empty() || name.size() > 15) return false;  // 15: the longest IPv4 address
    if (name == page.host) return true;
    in_addr listening{}, named{};
    if (::inet_pton(AF_INET, page.host.c_str(), &listening) != 1) return false;
    // The top byte of the address in host order: any 127.x.x.x counts as loopback.
    bool loopback = (ntohl(listening.s_addr) >> 24) == 127;
    if (loopback && equals_ignoring_case(name, "localhost")) return true;
    if (listening.s_addr != htonl(INADDR_ANY)) return false;
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(name);
    return ::inet_pton(AF_INET, text.c_str(), &named) == 1;
}

page_answer answer_page(const page_request& r, const listen_address& page, event_ring& ring) {
    std::size_t hosts = 0;
    for (const auto& h : r.headers)
        if (equals_ignoring_case(h.name, "Host")) ++hosts;
    // Exactly one Host, so that the find() below cannot pick one of several that disagree.
    if (hosts != 1) return refusal(400, hosts == 0 ? "no Host header" : "more than one Host header");
    const std::string& host = r.find("Host")->value;
    if (!host_names_page(host, page))
        return refusal(403, "Host " + quoted(host) + " does not name this page (" + page.host + ":" +
                                std::to_string(page.port) + ")");
    // Browsers send Origin with cross-site POSTs, so this keeps another site from triggering
    // /reset. A request without the header, as from a command-line client, passes.
    if (const header* origin = r.find("Origin"); origin && !equals_ignoring_case(origin->value, "http://" + host))
        return refusal(403, "a request from another origin, " + quoted(origin->value));

    std::string_view path = r.path();
    // Gives nothing when the method fits, otherwise the 405 answer with the Allow header that HTTP
    // asks for.
    auto only = [&](const char* method) -> std::optional<page_answer> {
        if (r.method == method) return std::nullopt;
        return refusal(405, "method " + r.method + ", expected " + method + " for " + std::string(path),
                       std::string("Allow: ") + method + "\r\n");
    };
    if (path == "/") {
        if (auto no = only("GET")) return *no;
        page_answer a;
        a.bytes = reply(200, "text/html; charset=utf-8", page_html(), page_headers);
        return a;
    }
    if (path == "/events") {
        if (auto no = only("GET")) return *no;
        std::optional<std::string_view> last;
        // The header wins over the query. A browser that reconnects by itself repeats the same URL
        // but sends the newest id in the header, so the query's id may be older.
        if (const header* h = r.find("Last-Event-ID"))
            last = h->value;
        else
            last = query_value(r.query(), "last_event_id");
        page_answer a;
        a.stream = true;
        // No Content-Length, since the stream has no known end and closing the connection ends it.
        // The retry line asks the browser to wait 1000 ms before it reconnects.
        a.bytes =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";
        a.replay = ring.replay(last);
        return a;
    }
    if (path == "/events.json") {
        if (auto no = only("GET")) return *no;
        page_answer a;
        a.body = ring.json_array();  // shared with the other replies of this state of the ring
        // Only the head goes into bytes; the body stays a shared frame, so many replies can use
        // one copy.
        a.bytes = reply_head(200, "application/json", a.body->size());
        return a;
    }
    if (path == "/reset") {
        if (auto no = only("POST")) return *no;
        page_answer a;
        // clear() runs while the reply is being built and returns how many events it removed,
        // which the client gets as cleared.
        a.bytes = reply(200, "application/json", "{\"cleared\":" + std::to_string(ring.clear()) + "}\n");
        a.cleared = true;
        return a;
    }
    return refusal(404, "no such page: " + quoted(path));
}

page_answer refuse_page(int status, std::string reason) { return refusal(status, std::move(reason)); }

page_answer too_many_streams(std::string_view address, std::size_t limit) {
    return refusal(429, std::string(address) + " has " + std::to_string(limit) +
                            " event streams open, the most one address may have");
}

// The page is put together on the first call and kept for the life of the program, so the returned
// view stays valid.
std::string_view page_html() {
    static const std::string page = [] {
        std::string fields = "[";
        for (const auto& f : velmora_detail::fields) {
            // The text is longer than the opening bracket from the second entry on, which is when
            // a comma is due.
            if (fields.size() > 1) fields += ',';
            fields += "[" + json_string(f.code) + "," + json_string(f.name) + "]";
        }
        fields += "]";
        std::string html(detail::page_template);
        constexpr std::string_view slot = "/*FIELDS*/[]";
        std::size_t at = html.find(slot);
        // The slot's empty array is replaced along with its marker, giving a list of [code, name]
        // pairs. A template without the slot is served unchanged.
        if (at != std::string::npos) html.replace(at, slot.size(), fields);
        return html;
    }();
    return page;
}

}  // namespace velmora_collector
