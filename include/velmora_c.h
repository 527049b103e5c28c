/* libvelmora from C: the C interface to the core (libvelmora) and to the
 * dispatcher (libvelmora-dispatch).
 *
 * Valid C99 and C++.  Each call does what the C++ call it wraps does, with the
 * same bytes on the wire, the same results and the same one-line messages on
 * standard error (velmora.h and velmora_dispatch.h state them in full); this
 * header restates what a C caller needs.  No C++ exception crosses it: an
 * allocation that fails inside a call becomes a result (VELMORA_NO_MEMORY or
 * the call's own failure value), and the call changes nothing it has not
 * said it changes.
 *
 * Linking: the velmora_event_*, velmora_post*, velmora_lookup and
 * velmora_version calls are in libvelmora (pkg-config velmora, CMake
 * velmora::velmora); the velmora_dispatcher_* calls are in
 * libvelmora-dispatch (pkg-config velmora-dispatch, CMake velmora::dispatch),
 * which needs libvelmora too.
 *
 * Ownership: every object comes from a *_new or *_start call of this
 * library and goes back through the matching *_free call, never free().
 * Strings the caller passes are copied before the call returns; the caller
 * keeps its own.  Strings the library returns (velmora_lookup,
 * velmora_version) are constants of the library: never freed, valid while the
 * library is loaded.
 *
 * Null arguments: a call given a null object, or a null string where one is
 * required, does nothing and returns its "invalid" result (stated with each
 * call); the *_free calls accept null.
 *
 * Threads: see each object.  The library starts no thread except the
 * dispatcher's workers; it changes no signal disposition.
 *
 * ABI: the objects are opaque and options are set one at a time, so that new
 * options and calls are added without changing what exists; the counters
 * struct only grows at its end (velmora_dispatcher_stats fills what the
 * caller's size covers). */
#ifndef VELMORA_C_H
#define VELMORA_C_H

#include <stddef.h>
#include <stdint.h>

/* The export macro, as velmora.h defines it: static builds define
 * VELMORA_STATIC (their pkg-config file and CMake target pass it on). */
#ifndef VELMORA_API
#ifdef VELMORA_STATIC
#define VELMORA_API
#else
#define VELMORA_API __attribute__((visibility("default")))
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls that do not return a count. */
typedef enum velmora_result {
    VELMORA_OK = 0,
    VELMORA_INVALID_ARGUMENT = -1, /* a null object or string, or a value out of range */
    VELMORA_NO_MEMORY = -2         /* an allocation failed; nothing was changed */
} velmora_result;

/* ---- Events (libvelmora) --------------------------------------------------
 * A velmora_event is a property map: names to values, each name once, both
 * any bytes.  It is what the C++ interface calls velmora::property_map.
 * One thread at a time may change an event; reading it (post, submit) from
 * several threads at once is safe while nobody changes it. */
typedef struct velmora_event velmora_event;

/* A new, empty event, or null when out of memory.  Free it with
 * velmora_event_free. */
VELMORA_API velmora_event* velmora_event_new(void);

/* Sets property `name` to `value` (both NUL-terminated), replacing any
 * value it had.  VELMORA_OK, VELMORA_INVALID_ARGUMENT (a null argument) or
 * VELMORA_NO_MEMORY (the event is unchanged). */
VELMORA_API int velmora_event_set(velmora_event* ev, const char* name, const char* value);

/* The same with explicit lengths: `name` and `value` may hold any bytes,
 * NUL included.  A null pointer with length 0 is the empty string; a null
 * pointer with a length above 0 is VELMORA_INVALID_ARGUMENT. */
VELMORA_API int velmora_event_set_n(velmora_event* ev, const char* name, size_t name_len,
                                    const char* value, size_t value_len);

/* Removes every property.  VELMORA_OK, or VELMORA_INVALID_ARGUMENT for null. */
VELMORA_API int velmora_event_clear(velmora_event* ev);

/* Frees the event; null is allowed and does nothing. */
VELMORA_API void velmora_event_free(velmora_event* ev);

/* ---- Core calls (libvelmora) ----------------------------------------------
 * Callable from any thread at any time; each call sends at most one request
 * over a fresh connection, every step bounded by 10 seconds. */

/* Posts the event: the result is the one of constructing a C++ reporter from a
 * copy of the event's map and calling post_event(forward_ip, tp), and the
 * request is byte for byte the same.  The event is not changed and may be
 * posted again, changed or freed.
 *
 * forward_ip: the end user's address, NUL-terminated, or null; sent in a
 *   "Vlm-Forward-Ip" header when it holds at least 7 characters.
 * tp: sent unchanged as the query parameter tp.
 *
 * Returns the number of reply bytes; 0 when nothing was sent (the event is
 * empty, one of "appKey", "firstPartyCookie", "eventType" has no value, or
 * compression failed) or the collector closed without replying; -1 on a
 * delivery failure, after one line on standard error ("Connect Error:...",
 * see velmora_post); VELMORA_NO_MEMORY (-2) when out of memory, nothing sent.
 * A null `ev` returns 0 and sends nothing.  The reply is not interpreted: a
 * 400 or 500 counts its bytes as a 200 does (the dispatcher reads the
 * status). */
VELMORA_API int32_t velmora_post_event(const velmora_event* ev, const char* forward_ip, int32_t tp);

/* Sends `length` bytes of `body` (any bytes; the event's gzip'd payload) in one
 * HTTP/1.1 POST and reads the reply once.  Returns the number of reply bytes
 * read, 0 when the collector closed without replying, -1 on failure after one
 * line on standard error: "Gethostname error, ...", "Socket  Error:...",
 * "Connect Error:...", "Send Error:..." (also for invalid arguments: length
 * < 0, a null body with length > 0, a sent forward_ip holding a control
 * byte other than TAB), "Receive Error:...", "TLS Error:..." (TLS builds).
 * VELMORA_NO_MEMORY (-2) when out of memory, nothing sent. */
VELMORA_API int32_t velmora_post(const char* body, int32_t length, const char* forward_ip, int32_t tp);

/* The property name stored under a wire code ("a" gives "appKey"), or ""
 * when `code` is not one of the 85 standard wire codes or is null.  The
 * pointer is into the library's own table: never freed, never changed. */
VELMORA_API const char* velmora_lookup(const char* code);

/* The library's version, "MAJOR.MINOR.PATCH", as loaded at run time. */
VELMORA_API const char* velmora_version(void);

/* ---- Dispatcher (libvelmora-dispatch) -------------------------------------
 * Delivery off the application's thread: a queue, worker threads, retries
 * and an optional SQLite spool, as velmora_dispatch.h describes.
 *
 * Threads: velmora_dispatcher_submit, _flush and _stats may be called from
 * any number of threads at once.  velmora_dispatcher_shutdown and
 * velmora_dispatcher_free must not race with other calls on the same
 * dispatcher.  Options objects are the caller's: one thread at a time. */
#ifdef __cplusplus
}
class velmora_dispatcher; /* in C++, the class of velmora_dispatch.h itself */
extern "C" {
#else
typedef struct velmora_dispatcher velmora_dispatcher;
#endif
typedef struct velmora_dispatcher_options velmora_dispatcher_options;

/* How far an accepted event survives, with a spool. */
typedef enum velmora_durability {
    VELMORA_DURABILITY_PROCESS = 0, /* a kill of the process at any instant */
    VELMORA_DURABILITY_POWER = 1    /* power loss too: each commit is on stable storage */
} velmora_durability;

/* What velmora_dispatcher_submit did with an event.  The first four are the
 * C++ submit_result; the negative ones are the C interface's own. */
typedef enum velmora_submit_result {
    VELMORA_SUBMIT_ACCEPTED = 0,   /* queued (with a spool: written to it) */
    VELMORA_SUBMIT_INCOMPLETE = 1, /* velmora_post_event would return 0: empty, or
                                      appKey, firstPartyCookie or eventType missing */
    VELMORA_SUBMIT_FULL = 2,       /* the queue, the spool or its disk is at its limit */
    VELMORA_SUBMIT_STOPPED = 3,    /* after shutdown, or in a forked child */
    VELMORA_SUBMIT_INVALID_ARGUMENT = VELMORA_INVALID_ARGUMENT, /* null dispatcher or event */
    VELMORA_SUBMIT_NO_MEMORY = VELMORA_NO_MEMORY                /* not queued */
} velmora_submit_result;

/* Options with the C++ defaults (2 workers, a queue of 10,000 events and
 * 16 MiB, retries from 1 s to 300 s, max age 7 days, shutdown wait 2 s, no
 * spool, durability process, 64 MiB of spool, no event id), or null when out
 * of memory.  Free with velmora_dispatcher_options_free once the dispatcher is
 * started (it keeps its own copy). */
VELMORA_API velmora_dispatcher_options* velmora_dispatcher_options_new(void);
VELMORA_API void velmora_dispatcher_options_free(velmora_dispatcher_options* opts);

/* One setter per option, each returning VELMORA_OK, VELMORA_INVALID_ARGUMENT
 * (null options, a null string, a value velmora_dispatcher_start would refuse:
 * workers outside 1 to 1024; queue_limit, queue_bytes, retry_first,
 * retry_max, max_age or max_in_flight below 1; a negative shutdown_wait; an
 * unknown durability; a collector it cannot read) or VELMORA_NO_MEMORY; a
 * refused value leaves the options as they were.  velmora_dispatcher_start
 * checks the values together (retry_max at least retry_first), as in C++.
 * Durations are in milliseconds. */
VELMORA_API int velmora_dispatcher_options_set_workers(velmora_dispatcher_options* opts, unsigned workers);
VELMORA_API int velmora_dispatcher_options_set_queue_limit(velmora_dispatcher_options* opts, size_t events);
VELMORA_API int velmora_dispatcher_options_set_queue_bytes(velmora_dispatcher_options* opts, size_t bytes);
VELMORA_API int velmora_dispatcher_options_set_retry_first(velmora_dispatcher_options* opts, int64_t ms);
VELMORA_API int velmora_dispatcher_options_set_retry_max(velmora_dispatcher_options* opts, int64_t ms);
VELMORA_API int velmora_dispatcher_options_set_max_age(velmora_dispatcher_options* opts, int64_t ms);
VELMORA_API int velmora_dispatcher_options_set_shutdown_wait(velmora_dispatcher_options* opts, int64_t ms);
/* The spool's directory ("" for memory only, the default). */
VELMORA_API int velmora_dispatcher_options_set_spool_dir(velmora_dispatcher_options* opts, const char* dir);
/* `durability` is a velmora_durability (an int, so that any value a caller
 * passes is checked rather than undefined). */
VELMORA_API int velmora_dispatcher_options_set_durability(velmora_dispatcher_options* opts, int durability);
VELMORA_API int velmora_dispatcher_options_set_spool_bytes(velmora_dispatcher_options* opts, uint64_t bytes);
/* The property that receives a random id when an accepted event lacks it
 * ("" for none, the default). */
VELMORA_API int velmora_dispatcher_options_set_event_id_property(velmora_dispatcher_options* opts,
                                                                 const char* name);

/* The collector to report to, "host[:port]" ("127.0.0.1:8080", "[::1]:8080",
 * "staging.example.com"; without a port, 80, or 443 in a TLS build), or ""
 * for the collector the library was built for (the default).  Over TLS the
 * certificate is checked against this host. */
VELMORA_API int velmora_dispatcher_options_set_collector(velmora_dispatcher_options* opts, const char* collector);
/* Exchanges under way at most, across all workers (4,096 by default; never
 * more than a quarter of the process's RLIMIT_NOFILE soft limit). */
VELMORA_API int velmora_dispatcher_options_set_max_in_flight(velmora_dispatcher_options* opts, size_t exchanges);
/* TLS builds (ignored otherwise); `on` is 0 or 1, anything else is
 * VELMORA_INVALID_ARGUMENT.  tls_system_groups: 1 offers the key exchange
 * groups of the system's OpenSSL configuration in its order instead of
 * X25519 then P-256 (0, the default).  tls_resume_without_key_exchange: 1
 * lets a resumed TLS 1.3 connection skip the new key exchange (psk_ke) when
 * the collector agrees, and so gives up forward secrecy for resumed
 * connections: whoever later learns the ticket's secret can decrypt them.
 * 0 by default. */
VELMORA_API int velmora_dispatcher_options_set_tls_system_groups(velmora_dispatcher_options* opts, int on);
VELMORA_API int velmora_dispatcher_options_set_tls_resume_without_key_exchange(velmora_dispatcher_options* opts,
                                                                               int on);
/* Where the dispatcher's diagnostic lines go instead of standard error:
 * `callback(line, length, context)` gets each whole line without its line
 * feed (`line` is NUL-terminated and valid during the call only).  Called
 * from the dispatcher's threads, and from velmora_dispatcher_start and
 * velmora_dispatcher_submit on the caller's, never with a lock of the
 * dispatcher held; it may call velmora_dispatcher_stats.  A null callback
 * sends the lines to standard error again.  `context` is the caller's; the
 * library never frees it. */
typedef void (*velmora_diagnostics_callback)(const char* line, size_t length, void* context);
VELMORA_API int velmora_dispatcher_options_set_diagnostics(velmora_dispatcher_options* opts,
                                                           velmora_diagnostics_callback callback, void* context);
/* A spool directory shared by the processes of one application ("" for
 * none, the default; not with a spool_dir): each dispatcher takes a spool of
 * its own in it and delivers what the spools of ended processes hold (see
 * options.spool_root in velmora_dispatch.h). */
VELMORA_API int velmora_dispatcher_options_set_spool_root(velmora_dispatcher_options* opts, const char* root);

/* Starts the workers (and opens the spool).  Returns null after one line on
 * standard error when it cannot: "Dispatch Error:<text>" (bad options, null
 * options, no thread, out of memory) or "Spool Error:<path>: <text>" (e.g.
 * "Spool Error:<dir>: in use by process <pid>").  Free the dispatcher with
 * velmora_dispatcher_free. */
VELMORA_API velmora_dispatcher* velmora_dispatcher_start(const velmora_dispatcher_options* opts);

/* Queues a copy of the event; never touches the network nor waits on the
 * collector.  `ev` is not changed and stays the caller's; forward_ip (null or
 * NUL-terminated) is copied; both mean what they mean for velmora_post_event.
 * Returns a velmora_submit_result. */
VELMORA_API int velmora_dispatcher_submit(velmora_dispatcher* d, const velmora_event* ev,
                                          const char* forward_ip, int32_t tp);

/* Waits until nothing accepted is pending, or `ms` milliseconds have passed.
 * Returns 1 when nothing is pending, 0 when the time ran out,
 * VELMORA_INVALID_ARGUMENT for a null dispatcher. */
VELMORA_API int velmora_dispatcher_flush(velmora_dispatcher* d, uint32_t ms);

/* The counters, as in C++.  Fields are only ever added at the end. */
typedef struct velmora_dispatcher_counters {
    uint64_t submitted; /* calls of submit */
    uint64_t accepted;
    uint64_t refused_incomplete;
    uint64_t refused_full;
    uint64_t delivered;
    uint64_t retried; /* attempts after an event's first */
    uint64_t rejected;
    uint64_t expired;
    uint64_t pending;   /* accepted, not yet ended (in flight included) */
    uint64_t in_flight; /* exchanges under way now */
    uint64_t oldest_pending_wait_ms;
    uint64_t spooled;             /* events in the spool now */
    uint64_t recovered;           /* found in the spool at start */
    uint64_t spool_bytes;         /* bytes of the events in the spool */
    uint64_t corrupt_moved_aside; /* unreadable spools moved aside at start */
} velmora_dispatcher_counters;

/* Writes a snapshot of the counters to `out`, filling its first
 * min(size, sizeof(velmora_dispatcher_counters)) bytes and nothing beyond:
 * pass sizeof(*out), so that a newer library fills only the fields the
 * caller's header knows, and an older one leaves the newer fields as they
 * were.  Returns the number of bytes filled; 0 for a null dispatcher or a
 * null `out`.  Lock-free, callable from any thread. */
VELMORA_API size_t velmora_dispatcher_stats(const velmora_dispatcher* d, velmora_dispatcher_counters* out,
                                            size_t size);

/* Stops accepting (submit returns VELMORA_SUBMIT_STOPPED), delivers what it
 * can for `ms` milliseconds, then cancels what is in flight and joins every
 * thread: returns within ms + 50 ms, whatever the collector or its DNS
 * server does (a name lookup under way is cancelled).  Calling it again
 * does nothing.
 * VELMORA_OK, or VELMORA_INVALID_ARGUMENT for a null dispatcher. */
VELMORA_API int velmora_dispatcher_shutdown(velmora_dispatcher* d, uint32_t ms);

/* Shuts the dispatcher down with its options' shutdown wait (unless that was
 * done already) and frees it; null is allowed and does nothing. */
VELMORA_API void velmora_dispatcher_free(velmora_dispatcher* d);

#ifdef __cplusplus
}
#endif

#endif
