// The C interface's dispatcher calls: thin wrappers over velmora_dispatcher.
// The C handle velmora_dispatcher is the C++ object itself.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "capi/event.h"
#include "capi/options.h"
#include "delivery/diagnostic.h"
#include "dispatch/collector_address.h"
#include "dispatch/dispatcher.h"
#include "velmora_dispatch.h"

using velmora_capi::guarded;
using std::chrono::milliseconds;

namespace {

// The body of every options setter: null options refused, an allocation
// failure reported, the options unchanged unless `set` completed.
template <typename F>
int set_option(velmora_dispatcher_options* o, F&& set) noexcept {
    if (o == nullptr) return VELMORA_INVALID_ARGUMENT;
    return guarded<int>(VELMORA_NO_MEMORY, [&] { return set(o->options); });
}

// A setter of a plain value: one line per option.  A value start() would
// refuse is refused at once (VELMORA_INVALID_ARGUMENT), the options unchanged;
// start() keeps its own check of the values together (retry_max against
// retry_first).
#define VELMORA_C_OPTION(name, type, valid, assign)                                      \
    int velmora_dispatcher_options_set_##name(velmora_dispatcher_options* o, type value) { \
        if (!(valid)) return VELMORA_INVALID_ARGUMENT;                                   \
        return set_option(o, [&](velmora_dispatcher::options& opt) {                    \
            assign;                                                                      \
            return int{VELMORA_OK};                                                      \
        });                                                                              \
    }

// A setter of a string: null refused.
#define VELMORA_C_STRING_OPTION(name)                                                           \
    int velmora_dispatcher_options_set_##name(velmora_dispatcher_options* o, const char* value) { \
        if (value == nullptr) return VELMORA_INVALID_ARGUMENT;                                  \
        return set_option(o, [&](velmora_dispatcher::options& opt) {                           \
            opt.name = value;                                                                   \
            return int{VELMORA_OK};                                                             \
        });                                                                                     \
    }

// A setter of a flag: 0 or 1.
#define VELMORA_C_FLAG_OPTION(name)                                                         \
    int velmora_dispatcher_options_set_##name(velmora_dispatcher_options* o, int on) {      \
        if (on != 0 && on != 1) return VELMORA_INVALID_ARGUMENT;                            \
        return set_option(o, [&](velmora_dispatcher::options& opt) {                        \
            opt.name = on == 1;                                                             \
            return int{VELMORA_OK};                                                         \
        });                                                                                 \
    }

}  // namespace

extern "C" {

velmora_dispatcher_options* velmora_dispatcher_options_new(void) {
    // Both the allocation and the construction of the default options may throw; guarded turns
    // either into null, so the caller has one failure value to check.
    return guarded<velmora_dispatcher_options*>(nullptr, [] { return new velmora_dispatcher_options; });
}

void velmora_dispatcher_options_free(velmora_dispatcher_options* opts) { delete opts; }

VELMORA_C_OPTION(workers, unsigned, value >= 1 && value <= 1024, opt.workers = value)
VELMORA_C_OPTION(queue_limit, size_t, value >= 1, opt.queue_limit = value)
VELMORA_C_OPTION(queue_bytes, size_t, value >= 1, opt.queue_bytes = value)
VELMORA_C_OPTION(retry_first, int64_t, value >= 1, opt.retry_first = milliseconds(value))
VELMORA_C_OPTION(retry_max, int64_t, value >= 1, opt.retry_max = milliseconds(value))
VELMORA_C_OPTION(max_age, int64_t, value >= 1, opt.max_age = milliseconds(value))
VELMORA_C_OPTION(shutdown_wait, int64_t, value >= 0, opt.shutdown_wait = milliseconds(value))
VELMORA_C_STRING_OPTION(spool_dir)
VELMORA_C_STRING_OPTION(event_id_property)
VELMORA_C_OPTION(spool_bytes, uint64_t, true, opt.spool_bytes = value)
VELMORA_C_OPTION(max_in_flight, size_t, value >= 1, opt.max_in_flight = value)
VELMORA_C_STRING_OPTION(spool_root)

int velmora_dispatcher_options_set_collector(velmora_dispatcher_options* o, const char* collector) {
    if (collector == nullptr) return VELMORA_INVALID_ARGUMENT;
    return set_option(o, [&](velmora_dispatcher::options& opt) {
        // What start() would refuse is refused here (the port filled in is not kept).
        velmora_detail::collector_address ignored;
        std::string why;
        if (*collector != '\0' &&
            !velmora_detail::parse_collector_address(collector, 80, ignored, why))
            return int{VELMORA_INVALID_ARGUMENT};
        opt.collector = collector;
        return int{VELMORA_OK};
    });
}

VELMORA_C_FLAG_OPTION(tls_system_groups)
VELMORA_C_FLAG_OPTION(tls_resume_without_key_exchange)

int velmora_dispatcher_options_set_diagnostics(velmora_dispatcher_options* o, velmora_diagnostics_callback callback,
                                               void* context) {
    return set_option(o, [&](velmora_dispatcher::options& opt) {
        if (callback == nullptr) {
            // An empty function is what velmora_dispatcher_start tests for when it chooses
            // standard error over the callback.
            opt.diagnostics = nullptr;
        } else {
            // Only the two pointers are captured, not what context points to, so the caller must
            // keep that alive for as long as a diagnostic can be delivered. The text passed on is
            // a local copy that ends with the call; a callback that wants to keep it must copy it.
            opt.diagnostics = [callback, context](std::string_view line) {
                const std::string text(line);  // NUL-terminated for C
                callback(text.c_str(), text.size(), context);
            };
        }
        return int{VELMORA_OK};
    });
}

int velmora_dispatcher_options_set_durability(velmora_dispatcher_options* o, int value) {
    // The value may come from a caller's int: only the two levels are taken.
    if (value != VELMORA_DURABILITY_PROCESS && value != VELMORA_DURABILITY_POWER) return VELMORA_INVALID_ARGUMENT;
    return set_option(o, [&](velmora_dispatcher::options& opt) {
        // The check above has left two possible values, so whatever is not power here is process.
        opt.durability = value == VELMORA_DURABILITY_POWER ? velmora_dispatcher::power : velmora_dispatcher::process;
        return int{VELMORA_OK};
    });
}

velmora_dispatcher* velmora_dispatcher_start(const velmora_dispatcher_options* opts) {
    if (opts == nullptr) {
        velmora_detail::report("Dispatch Error:%s\n", "null options");
        return nullptr;
    }
    try {
        // release() gives the object up to the C caller, who must end it with
        // velmora_dispatcher_free; without it the smart pointer would delete the dispatcher on
        // return.
        return velmora_dispatcher::start(opts->options).release();
    } catch (...) {
        // Out of memory: standard error without allocating; the callback's
        // line is given if it can be made.
        char buf[128];
        // The text may lie in buf or elsewhere, so buf has to outlive each use of text below.
        const char* text = velmora_detail::error_text(ENOMEM, buf, sizeof buf);
        if (!opts->options.diagnostics) {
            velmora_detail::report("Dispatch Error:%s\n", text);
            return nullptr;
        }
        // Building the line allocates a string, and so does the callback's wrapper. With memory
        // already short either may throw again; the line is then lost, but the caller still gets
        // null and no exception crosses into C.
        try {
            velmora_dispatcher_access::say(opts->options, velmora_detail::format_line("Dispatch Error:%s\n", text));
        } catch (...) {
        }
        return nullptr;
    }
}

int velmora_dispatcher_submit(velmora_dispatcher* d, const velmora_event* ev, const char* forward_ip, int32_t tp) {
    if (d == nullptr || ev == nullptr) return VELMORA_SUBMIT_INVALID_ARGUMENT;
    return guarded<int>(VELMORA_SUBMIT_NO_MEMORY, [&] {
        switch (d->submit(ev->properties, forward_ip, tp)) {
        case velmora_dispatcher::accepted: return int{VELMORA_SUBMIT_ACCEPTED};
        case velmora_dispatcher::incomplete: return int{VELMORA_SUBMIT_INCOMPLETE};
        case velmora_dispatcher::full: return int{VELMORA_SUBMIT_FULL};
        // Leaving the switch here leads to the return below it, which also gives the lambda a
        // result for a value that matches no case.
        case velmora_dispatcher::stopped: break;
        }
        return int{VELMORA_SUBMIT_STOPPED};
    });
}

int velmora_dispatcher_flush(velmora_dispatcher* d, uint32_t ms) {
    if (d == nullptr) return VELMORA_INVALID_ARGUMENT;
    // 0 stands both for a flush that returned false and for one that threw; 1 means it returned
    // true.
    return guarded<int>(0, [&] { return d->flush(milliseconds(ms)) ? 1 : 0; });
}

size_t velmora_dispatcher_stats(const velmora_dispatcher* d, velmora_dispatcher_counters* out, size_t size) {
    if (d == nullptr || out == nullptr) return 0;
    const velmora_dispatcher::counters s = d->stats();
    velmora_dispatcher_counters c;
    c.submitted = s.submitted;
    c.accepted = s.accepted;
    c.refused_incomplete = s.refused_incomplete;
    c.refused_full = s.refused_full;
    c.delivered = s.delivered;
    c.retried = s.retried;
    c.rejected = s.rejected;
    c.expired = s.expired;
    c.pending = s.pending;
    c.in_flight = s.in_flight;
    // A negative wait is raised to 0 first, since the cast would turn -1 into
    // 18446744073709551615.
    c.oldest_pending_wait_ms = static_cast<uint64_t>(std::max<int64_t>(0, s.oldest_pending_wait.count()));
    c.spooled = s.spooled;
    c.recovered = s.recovered;
    c.spool_bytes = s.spool_bytes;
    c.corrupt_moved_aside = s.corrupt_moved_aside;
    // The caller passes the size of its own struct, so one built with a shorter struct gets just
    // the leading bytes: a size of 16 copies 16 and returns 16. This holds only while new counters
    // are added at the end. With a larger size, the bytes past n stay untouched.
    size_t n = std::min(size, sizeof c);
    std::memcpy(out, &c, n);
    return n;
}

int velmora_dispatcher_shutdown(velmora_dispatcher* d, uint32_t ms) {
    if (d == nullptr) return VELMORA_INVALID_ARGUMENT;
    return guarded<int>(VELMORA_NO_MEMORY, [&] {
        // This does not delete the object; the handle still needs velmora_dispatcher_free.
        d->shutdown(milliseconds(ms));
        return int{VELMORA_OK};
    });
}

void velmora_dispatcher_free(velmora_dispatcher* d) { delete d; }

}  // extern "C"
