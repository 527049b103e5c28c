// The local collector's page, without any I/O: the ring of recent events, the
// frames of the Server-Sent Events stream, the parser of the page's requests
// and what to answer them.  server.cpp serves all of it from its poll loop.
//
// The stream (GET /events, text/event-stream) starts with "retry: 1000",
// then carries one frame per event, "id: N\ndata: JSON\n\n" (N numbers the
// events from 1 in order of arrival, JSON is render_json()), and two kinds of
// control frames without an id:
//   event: reset   the viewer is to forget what it shows (POST /reset, or it
//                  last saw an event this collector does not know);
//   event: missed  data {"missed":K}: K events the viewer did not see are no
//                  longer held (it was away while more than the ring arrived).
// A viewer that sends Last-Event-ID: N (or ?last_event_id=N) is sent first
// every held event after N, so it sees each event once, in order.
#ifndef VELMORA_COLLECTOR_UI_H
#define VELMORA_COLLECTOR_UI_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector.h"

namespace velmora_collector {

// Bytes of the stream as sent, shared by the ring and every viewer's queue.
using frame = std::shared_ptr<const std::string>;

// The last events as their stream frames, numbered from 1 in order of
// arrival; bounded by a count and by the bytes of their frames (the newest
// event is always held, however large).
class event_ring {
public:
    event_ring(std::size_t max_events, std::size_t max_bytes);

    // Numbers `json` (one render_json() line), holds it and returns its frame.
    frame add(std::string_view json);
    // Forgets every event held; the numbering goes on.  Returns how many it forgot.
    std::size_t clear();

    std::uint64_t last_id() const noexcept { return next_ - 1; }  // 0 before the first event
    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }

    // What a viewer is sent before the live frames, given the Last-Event-ID
    // it sent (none for a new viewer): control frames, then every held event
    // after that id.  An id this ring never gave (not a number, or beyond
    // last_id(): a viewer of an earlier run) gets a reset and every event held.
    std::vector<frame> replay(std::optional<std::string_view> last_event_id) const;

    // The events held, oldest first, as a JSON array of render_json() objects
    // and a line feed.  Rendered once for each state of the ring and shared
    // while anyone holds it: however many replies are sending it, the array
    // is in memory once, and it is not kept once the last of them is done.
    frame json_array() const;
    // How many times json_array() has rendered the array.
    std::size_t renderings() const noexcept { return renderings_; }

private:
    struct entry {
        std::uint64_t id;
        frame bytes;
        std::size_t json_at;  // where the JSON starts in bytes
    };
    std::deque<entry> entries_;
    std::size_t max_events_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::uint64_t next_ = 1;
    std::uint64_t cleared_through_ = 0;  // the newest id when clear() last ran
    mutable std::weak_ptr<const std::string> json_;  // the last rendering, reset by a change
    mutable std::size_t renderings_ = 0;
};

// "event: reset" and a heartbeat comment, shared.
const frame& reset_frame();
const frame& heartbeat_frame();

// A request for the page, as page_request_parser accepted it.
struct page_request {
    std::string method;  // "GET"
    std::string target;  // as sent, "/events?last_event_id=3"
    std::vector<header> headers;

    const header* find(std::string_view name) const noexcept;
    std::string_view path() const noexcept;   // target up to '?'
    std::string_view query() const noexcept;  // after '?', empty if none
};

// Incremental parser of one page request: any method and target, HTTP/1.x,
// a head of at most `max_head` bytes and a body (ignored) of at most
// `max_body`.  Same statuses as request_parser.
class page_request_parser {
public:
    explicit page_request_parser(std::size_t max_head = 8 * 1024, std::size_t max_body = 4 * 1024);
    ~page_request_parser();
    page_request_parser(const page_request_parser&) = delete;
    page_request_parser& operator=(const page_request_parser&) = delete;

    parse_status feed(const char* data, std::size_t size);
    parse_status finish();  // the peer closed its side
    parse_status status() const noexcept;
    int http_status() const noexcept;  // 400 or 413 when refused, 0 otherwise
    const std::string& reason() const noexcept;
    const page_request& result() const noexcept;
    std::size_t bytes_seen() const noexcept;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// True when a Host header value names the page's address: ADDRESS:PORT
// (":80" may be left out for port 80), localhost:PORT as well when the page
// listens on a loopback address, any numeric IPv4 address with that port when
// it listens on 0.0.0.0.  Any other name is refused, so that a page of
// another site whose name was made to resolve to this machine (DNS
// rebinding) cannot read the events.
bool host_names_page(std::string_view host, const listen_address& page);

// What to send for one page request.
struct page_answer {
    int status = 200;
    std::string bytes;          // the whole reply; for a stream, its head
    frame body;                 // when set, the reply's body, sent after `bytes`
    bool stream = false;        // then `replay` follows and the connection stays open
    std::vector<frame> replay;
    bool cleared = false;       // POST /reset emptied the ring: every viewer is to be told
    std::string refusal;        // why, when status is not 200
};

// Routes a complete request: GET / (the page), GET /events (the stream),
// GET /events.json (the ring), POST /reset (clear the ring).  Refuses (403) a
// Host that does not name the page, and an Origin other than http://Host.
page_answer answer_page(const page_request& r, const listen_address& page, event_ring& ring);
// The answer to a request that could not be read (400, 408 or 413).
page_answer refuse_page(int status, std::string reason);
// The answer (429) to a request for the stream from `address` (an IPv4
// address) when it has `limit` streams open already.
page_answer too_many_streams(std::string_view address, std::size_t limit);

// The page: HTML with its CSS and script, the field table filled in.
std::string_view page_html();

}  // namespace velmora_collector

#endif
