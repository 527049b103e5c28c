// libvelmora: report analytics events to the Velmora collector.
//
// An application fills a property map for one event, constructs a `velmora`
// from it and calls post_event().  The library sends the event as one HTTP/1.1
// POST over a fresh TCP connection, waits at most 10 seconds for the reply,
// reads it once and returns the number of reply bytes.  It starts no threads,
// keeps no state between calls, changes no signal disposition and reads no
// configuration at run time; its only output besides the request is one line
// on standard error when a call fails.
//
// Threads: the static operations may be called from any thread at any time.
// A `velmora` object must be used by one thread at a time; separate objects
// may post concurrently from separate threads.
#ifndef VELMORA_H
#define VELMORA_H

#include <cstdint>
#include <map>
#include <string>

// The shared library is built with hidden symbols and exports only this
// class.  A static library defines VELMORA_STATIC (its CMake target and
// pkg-config file pass it on), so that its symbols stay hidden inside a
// shared object that embeds it.
#ifdef VELMORA_STATIC
#define VELMORA_API
#else
#define VELMORA_API __attribute__((visibility("default")))
#endif

// One event, reported once.
class VELMORA_API velmora {
public:
    using property_map = std::map<std::string, std::string>;

    // Copies the application's properties; the caller's map is not changed
    // and may be reused or destroyed afterwards.
    explicit velmora(const property_map& properties);
    explicit velmora(property_map&& properties);
    ~velmora();

    // Builds the event payload from `properties`, compresses it and posts it.
    //
    // forward_ip: the end user's address, NUL-terminated, or null; sent in a
    //   "Vlm-Forward-Ip" header when it holds at least 7 characters.
    // tp: sent unchanged as the query parameter tp.
    //
    // Returns 0 when nothing was sent: the map is empty, one of "appKey",
    // "firstPartyCookie", "eventType" has no value (no message), or compression
    // failed ("Compress Error:..." on standard error).  Otherwise returns what
    // post() returns: the number of reply bytes, or -1 on a delivery failure.
    // The reply is not interpreted: a 400 or a 500 counts its bytes as a 200
    // does, so a result above 0 says the collector answered, not that it took
    // the event.  velmora_dispatcher reads the status (delivered, retried,
    // rejected).
    //
    // The call consumes the event: every standard field it reaches is removed
    // from `properties` (a missing required field is left as an empty entry),
    // custom properties stay, and a second call returns 0 without sending.
    // Construct a new object for each event.
    std::int32_t post_event(const char* forward_ip, std::int32_t tp);

    // The property name stored under a wire code ("a" -> "appKey"), or an
    // empty string when `code` is not one of the 85 standard wire codes.
    static std::string lookup(const std::string& code);

    // Replaces `payload` by its gzip form (one member, deflate, default level)
    // and returns the compressed length.  On failure prints one line
    // "Compress Error:<zlib's text>" on standard error, leaves `payload`
    // unchanged and returns 0.  An empty payload gives a complete gzip stream.
    static std::int32_t gzip(std::string& payload);

    // Sends `length` bytes of `body` (any bytes, NUL included) to the
    // collector in one HTTP/1.1 POST and reads the reply once, without parsing
    // it.  Each step (resolve aside) is bounded by 10 seconds.
    //
    // Returns the number of reply bytes read (at most length + 1024), 0 when
    // the collector closed without replying, or -1 on failure.  A failure
    // prints one line on standard error, then returns -1:
    //   "Gethostname error, <text>"  the collector's name did not resolve
    //   "Socket  Error:<text>"       no socket could be created
    //   "Connect Error:<text>"       refused, unreachable, or 10 s passed
    //   "Send Error:<text>"          write failed, or invalid arguments
    //                                (length < 0, null body with length > 0,
    //                                a forward_ip that is sent holding CR, LF,
    //                                another control byte but TAB, or DEL)
    //   "Receive Error:<text>"       no reply within 10 s
    //   "TLS Error:<text>"           (TLS builds) handshake or verification
    //                                failed or timed out; nothing was sent
    // A failing read of the reply returns -1 without a message.  The call
    // never raises SIGPIPE and leaves no descriptor open.
    static std::int32_t post(const char* body, std::int32_t length,
                             const char* forward_ip, std::int32_t tp);

    // The version of the library the program runs with, "MAJOR.MINOR.PATCH"
    // (velmora_version.h holds the headers' own); a static string.
    static const char* version() noexcept;

    // The event's properties.  After post_event() it holds what the call left
    // (see above); the object owns it.
    property_map properties;
};

#endif
