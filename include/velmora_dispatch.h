// libvelmora-dispatch: delivery off the application's thread.
//
// A velmora_dispatcher takes events from any number of application threads,
// queues them, and delivers each one on its own worker threads with the same
// bytes post_event() would send, retrying what the collector did not take.
// submit() never touches the network, so what it costs the caller does not
// depend on the collector's health; shutdown() returns within its deadline,
// however the collector behaves.
//
// With options.spool_dir set, accepted events are kept in an SQLite database
// in that directory and survive collector outages, process kills and restarts.
// The directory must belong to the process's user and not be writable by
// group or others, and must not be a symbolic link (start() refuses it with
// one line); the files in it are created with mode 0600, whatever the umask.
// While the dispatcher runs, the database is locked exclusively: no other
// process (a sqlite3 shell included) can open it until shutdown() returns.
// With options.spool_root set instead, the processes of one application
// share a directory: each dispatcher takes a spool of its own in it, and
// delivers what the spools of ended (killed) processes hold (see the option).
//
// Should the database be removed while the dispatcher runs (its directory
// with it, by a cleaner of /tmp), or its path come to name another file,
// the housekeeping tick (every 100 ms) makes the spool again under the same
// rules (another file there is moved aside as "spool.db.corrupt-<time>"),
// carries every pending event over from the database still open, and says
// "Spool: <dir>/spool.db was removed while in use; made it again with the
// <n> pending events".  When it cannot, one "Spool Error:" line; the events
// stay in the removed files, and it is tried again at each tick.
//
// Delivery is at least once.  After a kill, what may be sent again is what
// was in flight (max_in_flight at most) plus the delivered events whose
// removal was not yet committed (a worker commits those before it takes
// more), and with process durability the events that ended while the
// spool's log was being moved into its database at the kill (a
// millisecond's worth): some 360 per kill were seen at 3,000 events/s with
// 1,013 in flight.
// With a spool root, a kill while events move from an ended process's spool
// may send up to one batch of them (256) again.
// In a running process an event is sent once as long as the collector
// answers within a step's limit (10 s): a reply that times out after the
// request went out counts as a failure and the event is sent again (1,000
// such duplicates were seen draining 44,000 spooled events into a slow
// collector).  Set options.event_id_property so that the collector can drop
// the duplicates.
//
// Outcomes of an accepted event, each counted in stats():
//   delivered  the collector answered with a 2xx status;
//   rejected   it answered with a status that judges the event itself: 400,
//              413, 414, 415, 422 and any other 4xx not listed below (the
//              event is not sent again; one line per status a minute, with
//              how many events it turned away);
//   expired    it was still undelivered max_age after submit(), measured
//              on the steady clock, so that a step of the system clock (NTP
//              at boot, a clock set by hand) expires nothing (the time the
//              machine is suspended does not count); an event a spool kept
//              across a restart is as old as its stored system time says
//              at start, and one stored in the future counts from then;
//   pending    still waiting: retried after a failed call, a close without
//              reply, a reply that is not HTTP, a 1xx, 408, 429 and 5xx; and
//              held, as in an outage, while the collector answers a status
//              that speaks of the endpoint or its credentials rather than
//              the event (3xx, 401, 403, 404, 405, 407, 410, 421, 426, 501;
//              one line names it: "the collector answers 404 Not Found:
//              events are held and retried with backoff").  A reset or close
//              after part of the status line is a retry too: the collector
//              may have taken the event, so it may arrive twice.  In memory-
//              only mode, what is still pending when shutdown() ends is lost
//              with the dispatcher (and counted as pending), and shutdown()
//              says how many: "velmora_dispatcher: shutdown left <n> events
//              undelivered (memory only)"; with a spool it is delivered by
//              the next dispatcher on the same spool.
// The reply is read until its status line is whole (its first line feed),
// however many pieces it comes in, within the step's 10 s; what follows the
// status line in the same pieces is read too (a Retry-After among it is
// honoured), nothing is waited for past it.
// At any moment: accepted + recovered = delivered + rejected + expired +
// pending, where recovered counts the events a spool held at start, and
// with spool_root those taken over from ended processes (0 without a spool).
//
// Concurrency: each worker thread is an event loop that drives many
// exchanges at once (connect, send, wait for the reply, read, close; each
// step bounded as post_event's are), so a collector far away is kept pace
// with: a rate R at a round trip T needs about R x 2T exchanges in flight.
// How many may be in flight adapts to the collector: after start and after
// a recovery it starts at a quarter of max_in_flight (1,024 at most) and
// doubles with each round of successful exchanges up to max_in_flight (slow
// start); a failed exchange halves it, never below where it started.  A
// lone failure among successes is retried at once and is no outage: delivery
// is failing once five exchanges in a row failed with no success between
// them, or two or more did and all that ended over a second failed, or at
// once when the collector answers with a Retry-After or a held status.
// While delivery fails, one probe at a time, a backoff apart.  Running out
// of descriptors or local ports (EMFILE, ENFILE, EADDRNOTAVAIL) puts the
// event back without an attempt and new exchanges back off the same way,
// one probe at a time, without an outage: one line per episode, and the
// probe that gets a descriptor and a port ends it.
//
// Threads: submit(), flush() and stats() may be called from any number of
// threads at once.  Without a spool, submit() takes no lock of the
// dispatcher's: it reserves room within queue_limit and queue_bytes with
// atomic operations (however many threads submit at once, never more is
// accepted than the bounds allow; near them, a call that loses a race for
// the last room may be refused full), hands the event over with one
// compare-and-swap, and wakes a sleeping worker (one eventfd write) unless
// one looks at the queue within a millisecond anyway.  With a spool it
// takes the lock briefly after the insert.  The workers settle the
// exchanges that ended together, one hold of their lock per wait.  A
// dispatcher with nothing queued sleeps: no thread wakes until an event,
// a backoff's end or shutdown().  shutdown() and the destructor must not
// race with other calls on the same object.  The dispatcher starts `workers` threads, one
// more for the spool's housekeeping when it has a spool, and one more that
// looks up the collector's name when it is a name (see Addresses), each
// with every signal blocked; it changes no signal disposition.  Every
// thread is joined before shutdown() returns; none is ever detached.
//
// Addresses: a numeric host (an IPv4 or IPv6 literal such as "::1") is used
// as it is and never looked up.  A name is looked up with c-ares, through
// DNS as /etc/resolv.conf configures it and /etc/hosts (not through the NSS
// modules of nsswitch.conf), for all its addresses, IPv4 and IPv6, kept in
// the order the resolver gives them.  Each lookup is bounded (5 s, its
// retries included); the name is looked up again when its records' TTL runs
// out (1 s at least, 5 min at most), and sooner (at most once a second)
// when every address has failed to connect.  A failed lookup keeps the
// addresses there are; until a lookup has given one, attempts fail with the
// lookup's error ("Gethostname error, ..." in the failing line).  Events
// submitted while the first lookup is under way wait for it (it is no
// attempt).  A connect uses the first address that is not backing off: a
// connect failure marks that address failed (1 s, doubling to 30 s) and the
// event goes to the next one at once, without counting an attempt or a
// failure of delivery; once every address has failed, delivery is failing
// as for one address.  The workers never wait for a lookup.  The core's
// post() and post_event() are unchanged: IPv4 only, one blocking lookup.
//
// fork(): in the child, the dispatcher is stopped: submit() returns stopped
// (the first call prints "velmora_dispatcher: stopped in a forked child;
// start a new dispatcher in the child"), no thread runs, nothing is sent and
// the spool is not touched.  The child closes the descriptors the dispatcher
// held (the sockets of the exchanges under way, without TLS's close_notify,
// its epoll instances and eventfds, the resolver's DNS sockets and eventfd),
// so the parent's connections end with
// the parent; the spool's files stay open in the child, unused.  The parent
// carries on.  fork() waits for the dispatcher's threads to leave SQLite and
// to be between two steps of their exchanges (none inside OpenSSL), so the
// child may use SQLite: a pre-forking server starts one dispatcher per
// child, after the fork, each on a spool directory of its own, or all on
// one spool_root.
//
// Diagnostics: one line on standard error (or to options.diagnostics) when
// delivery starts failing (with the first error's text, or naming the held
// status), one when it recovers (with how many events waited), one per
// episode of running out of descriptors or ports, one per rejecting status
// a minute (with its count: the rejections after a line are said with the
// next one a minute or more later), "Spool ..." lines for spool problems (a
// failing removal is said once until one succeeds; a spool removed while in
// use), the memory-only shutdown's line for what it left, and the forked
// child's line above.  Statuses are named with their standard reason
// phrases, never with the collector's words.
#ifndef VELMORA_DISPATCH_H
#define VELMORA_DISPATCH_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora.h"

class VELMORA_API velmora_dispatcher {
public:
    enum submit_result {
        accepted,    // queued (with a spool: written to it); it will be delivered,
                     // rejected or expired
        incomplete,  // post_event() would return 0: an empty map, or appKey,
                     // firstPartyCookie or eventType missing or empty
        full,        // the queue (or the spool, or its disk) is at its limit
        stopped,     // after shutdown(), or in a forked child
    };

    // How far an accepted event survives, with a spool.
    enum durability_level {
        process,  // a kill of the process at any instant (submit() appends the
                  // event to the spool's log with one write(): it is in the
                  // kernel's page cache; the workers move it into the SQLite
                  // database, synchronous=OFF in WAL mode); on power
                  // loss or a kernel crash the last events may be lost, and a
                  // damaged spool is moved aside at the next start
        power,    // power loss too (synchronous=FULL): each commit is on stable
                  // storage before submit() returns; concurrent submits share
                  // one commit (removals and attempt counts are not synced on
                  // their own: a power cut may only bring events back)
    };

    struct options {
        // Delivery threads, each an event loop driving many exchanges at once; 1 to 1024.
        unsigned workers = 1;
        // Exchanges under way at most, across all workers.  The default keeps
        // pace with 5,000 events/s to a collector 200 ms away (each exchange,
        // on a fresh connection, takes two round trips).  Whatever is asked,
        // never more than a quarter of the process's RLIMIT_NOFILE soft limit
        // as read by start(), so that the application keeps its descriptors.
        // 1 or more.
        std::size_t max_in_flight = 4096;
        std::size_t queue_limit = 10000;           // events held in memory at most (with a
                                                   // spool: the window read from it), in
                                                   // flight included
        // Their bytes, at most: each event counts the body it holds (see
        // submit()) and its forward_ip, plus about 120 bytes.  From a spool,
        // one larger event still goes, alone; in memory it is refused full.
        std::size_t queue_bytes = 16u << 20;
        std::chrono::milliseconds retry_first{1000};       // first backoff
        std::chrono::milliseconds retry_max{300000};       // largest backoff
        std::chrono::milliseconds max_age{7 * 24 * 3600 * 1000LL};  // then expired (steady clock)
        std::chrono::milliseconds shutdown_wait{2000};     // the destructor's deadline
        // Spool (empty: memory only).  Created with mode 0700 if missing; see
        // above for what an existing one must be.
        std::string spool_dir;
        durability_level durability = process;
        std::uint64_t spool_bytes = 64u << 20;     // events in the spool, at most
        // Where the dispatcher's diagnostic lines go instead of standard error,
        // when set: each call gets one whole line, without its line feed (the
        // lines listed under Diagnostics above, and start()'s refusals).
        // Called from the dispatcher's threads, and from start() and submit()
        // on the caller's, never with a lock of the dispatcher held, one line
        // at a time per thread; it may call stats(), not shutdown(), the
        // destructor or fork().  What it throws is swallowed.  The core's own calls
        // (post, post_event) keep printing on standard error.
        std::function<void(std::string_view line)> diagnostics;
        // When not empty, each accepted event that lacks this property gets it,
        // holding a random 128-bit id in hex, so the collector can drop the
        // duplicates that at-least-once delivery may send (after a kill, and
        // after a reply that timed out; see above).
        std::string event_id_property;
        // The collector to report to, "host[:port]" ("collector.example.com",
        // "127.0.0.1:8080", "[::1]:8080"); without a port, 80 (443 in a TLS
        // build).  Empty: the collector the library was built for.  Over TLS
        // the certificate is checked against this host.  start() refuses
        // what it cannot read (an empty host, a port that is not 1 to 65535,
        // a colon in a host without brackets) with one "Dispatch Error:" line.
        std::string collector;
        // A spool directory shared by the processes of one application
        // (empty: none; not with spool_dir).  Each dispatcher started on it
        // takes a spool of its own inside it, "p<pid>-<random>" (the rules
        // of spool_dir hold for the root and for each spool in it; the root
        // is created with mode 0700 if missing, its parent must exist), and
        // deletes that spool at shutdown when it holds no event.  It also
        // delivers what the spools of ended processes hold (those whose lock
        // is free), at start and then every 100 ms, oldest left first: their
        // events move into its own spool (keeping their submission time, so
        // max_age holds; counted in recovered), filling it up to half of
        // spool_bytes, and each drained spool is deleted.  Two dispatchers
        // never drain the same one.  spool_bytes bounds each process's own
        // spool.  A kill while moving may send up to 256 moved events again
        // (never loses one).
        std::string spool_root;
        // TLS builds.  The key exchange groups offered to the collector:
        // X25519, then P-256 (the default), whatever the system's OpenSSL
        // configuration lists; true keeps that configuration's list and order.
        bool tls_system_groups = false;
        // TLS builds.  Off by default.  When on, a resumed TLS 1.3 connection
        // also offers psk_ke, resumption without a new key exchange; a
        // collector that takes it saves both sides the key share.  What it
        // gives up: forward secrecy for resumed connections.  Their keys come
        // from the session ticket's secret alone, so whoever later learns that
        // secret (the collector's ticket key, or this process's memory) can
        // decrypt every connection resumed from it.  Full handshakes, and the
        // verification of the collector's certificate and name on each, are
        // unchanged.
        bool tls_resume_without_key_exchange = false;
    };

    struct counters {
        std::uint64_t submitted = 0;           // calls of submit()
        std::uint64_t accepted = 0;
        std::uint64_t refused_incomplete = 0;
        std::uint64_t refused_full = 0;
        std::uint64_t delivered = 0;
        std::uint64_t retried = 0;             // attempts after an event's first
        std::uint64_t rejected = 0;
        std::uint64_t expired = 0;
        std::uint64_t pending = 0;             // accepted, not yet ended (in flight included)
        std::uint64_t in_flight = 0;           // exchanges under way now
        std::chrono::milliseconds oldest_pending_wait{0};
        std::uint64_t spooled = 0;             // events in the spool now (ended ones left out)
        std::uint64_t recovered = 0;           // found in the spool at start (with spool_root:
                                               // and moved from the spools of ended processes)
        std::uint64_t spool_bytes = 0;         // bytes of the events in the spool (ended ones
                                               // until their removal commits, within 100 ms)
        std::uint64_t corrupt_moved_aside = 0; // unreadable spools moved aside at start
    };

    // Starts the workers (and opens the spool).  Returns null after one line on
    // standard error when it cannot: "Dispatch Error:<text>" (bad options, no
    // thread, spool_dir and spool_root both set) or "Spool Error:<path>:
    // <text>" (e.g. "Spool Error:<dir>: in use by process <pid>").
    static std::unique_ptr<velmora_dispatcher> start(const options& opt);

    // Queues one event for delivery; never touches the network and never
    // blocks on the collector.  `event` is taken (moved from by the caller or
    // copied), `forward_ip` (null or NUL-terminated) is copied; both mean what
    // they mean for post_event().  The request's payload is built on the
    // calling thread (about 3 us for a 1 KB payload) and the queue holds it,
    // not the map.  It is compressed here (some 20 us; each calling thread
    // keeps one deflate state for it) with a spool, and in memory once 1,024
    // events or more wait (a backlog: an outage, a slow collector), so that
    // a waiting event costs its compressed size and under 200 bytes; while
    // fewer wait, the worker compresses it before sending.  Either way the
    // bytes sent are post_event()'s.  With a spool, returns accepted only
    // once the event is in it.
    submit_result submit(velmora::property_map event, const char* forward_ip, std::int32_t tp);

    // Waits until nothing accepted is pending, or `limit` has passed.  Returns
    // true when nothing is pending.
    bool flush(std::chrono::milliseconds limit);

    // A snapshot of the counters; lock-free, callable from any thread.  Every
    // snapshot adds up (see above): an event it shows ended it shows
    // accepted, and pending never goes below 0.
    counters stats() const noexcept;

    // Stops accepting (submit returns stopped), delivers what it can until
    // `limit` has passed, then cancels what is in flight and joins every
    // thread; returns within limit + 50 ms even against a collector that
    // never answers.  With a spool, while delivery is failing it does not
    // wait at all: every pending event is stored, and nothing more could be
    // delivered.  A name lookup of the collector that is under way is
    // cancelled, so a DNS server that never answers does not hold it up.
    // With a spool, the bound holds however slow the disk: at the deadline a
    // checkpoint under way stops, the removals not yet committed are
    // committed unsynced, and past the deadline (or with power durability)
    // the spool is closed without a checkpoint (the next start replays its
    // WAL).  Once it returns, another process may open the spool.
    // Calling it again does nothing.
    void shutdown(std::chrono::milliseconds limit);

    // shutdown(options.shutdown_wait).
    ~velmora_dispatcher();

    velmora_dispatcher(const velmora_dispatcher&) = delete;
    velmora_dispatcher& operator=(const velmora_dispatcher&) = delete;

    struct impl;

private:
    friend struct velmora_dispatcher_access;
    explicit velmora_dispatcher(std::unique_ptr<impl> p) noexcept;
    std::unique_ptr<impl> impl_;
};

#endif
