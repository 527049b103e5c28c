#!/usr/bin/env python3
"""Report events to the Velmora collector from Python, through the C
interface of libvelmora (velmora_c.h) and ctypes.

It posts one event directly (velmora_post_event: the call returns once the
collector has answered), then starts a dispatcher, submits a second event,
waits for its delivery and shuts the dispatcher down.

    python3 report.py [--core LIB] [--dispatch LIB] [--collector HOST:PORT]

LIB defaults to the installed libraries by their SONAMEs, libvelmora.so.1
and libvelmora-dispatch.so.2, which the loader finds where it finds any
library (the ld.so cache after ldconfig, LD_LIBRARY_PATH).  With
--collector, only the dispatcher's event is sent, to that collector (the
posted event would go to the collector the library was built for).
Exit status 0 when the events were delivered.
"""
import argparse
import ctypes
import sys

# The installed libraries' SONAMEs (see "ABI" in the README).
DEFAULT_CORE = "libvelmora.so.1"
DEFAULT_DISPATCH = "libvelmora-dispatch.so.2"

# Results of velmora_c.h.
VELMORA_OK = 0
SUBMIT_RESULTS = {0: "accepted", 1: "incomplete", 2: "full", 3: "stopped",
                  -1: "invalid argument", -2: "out of memory"}


class Counters(ctypes.Structure):
    """velmora_dispatcher_counters: fields are only ever added at the end, and
    velmora_dispatcher_stats fills what ctypes.sizeof(Counters) covers."""
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "submitted", "accepted", "refused_incomplete", "refused_full", "delivered",
        "retried", "rejected", "expired", "pending", "in_flight",
        "oldest_pending_wait_ms", "spooled", "recovered", "spool_bytes",
        "corrupt_moved_aside")]


def load(core_path, dispatch_path):
    """The two libraries with the prototypes of the calls used here."""
    try:
        core = ctypes.CDLL(core_path)
        dispatch = ctypes.CDLL(dispatch_path)
    except OSError as e:
        sys.exit(f"report.py: {e}\n(install the libraries with make install, or give their paths "
                 "with --core and --dispatch)")
    p, c_int, c_size, c_char_p = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p
    prototypes = [
        (core, "velmora_version", c_char_p, []),
        (core, "velmora_event_new", p, []),
        (core, "velmora_event_set_n", c_int, [p, c_char_p, c_size, c_char_p, c_size]),
        (core, "velmora_event_free", None, [p]),
        (core, "velmora_post_event", ctypes.c_int32, [p, c_char_p, ctypes.c_int32]),
        (dispatch, "velmora_dispatcher_options_new", p, []),
        (dispatch, "velmora_dispatcher_options_set_workers", c_int, [p, ctypes.c_uint]),
        (dispatch, "velmora_dispatcher_options_set_collector", c_int, [p, c_char_p]),
        (dispatch, "velmora_dispatcher_options_free", None, [p]),
        (dispatch, "velmora_dispatcher_start", p, [p]),
        (dispatch, "velmora_dispatcher_submit", c_int, [p, p, c_char_p, ctypes.c_int32]),
        (dispatch, "velmora_dispatcher_flush", c_int, [p, ctypes.c_uint32]),
        (dispatch, "velmora_dispatcher_stats", c_size, [p, ctypes.POINTER(Counters), c_size]),
        (dispatch, "velmora_dispatcher_shutdown", c_int, [p, ctypes.c_uint32]),
        (dispatch, "velmora_dispatcher_free", None, [p]),
    ]
    for lib, name, restype, argtypes in prototypes:
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return core, dispatch


class Event:
    """A velmora_event holding `properties` (str or bytes, any bytes); freed on close."""

    def __init__(self, core, properties):
        self.core = core
        self.handle = core.velmora_event_new()
        if not self.handle:
            raise MemoryError("velmora_event_new")
        for name, value in properties.items():
            name = name.encode() if isinstance(name, str) else name
            value = value.encode() if isinstance(value, str) else value
            if core.velmora_event_set_n(self.handle, name, len(name), value, len(value)) != VELMORA_OK:
                self.close()
                raise MemoryError("velmora_event_set_n")

    def close(self):
        if self.handle:
            self.core.velmora_event_free(self.handle)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core", default=DEFAULT_CORE, help="path or SONAME of libvelmora")
    parser.add_argument("--dispatch", default=DEFAULT_DISPATCH, help="path or SONAME of libvelmora-dispatch")
    parser.add_argument("--collector", default="", help="the dispatcher's collector, host[:port]")
    args = parser.parse_args()
    core, dispatch = load(args.core, args.dispatch)
    print("libvelmora", core.velmora_version().decode())

    # One event, posted from this thread: the number of reply bytes whatever
    # the reply's status (it is not read), 0 when nothing was sent, -1 on a
    # delivery failure (with a line on stderr).
    reply = None
    if not args.collector:
        with Event(core, {"appKey": "python-app", "firstPartyCookie": "cookie-1", "eventType": "click",
                          "currentUrl": "/from/python", "language": "py", "m_nul": b"a\0b"}) as ev:
            reply = core.velmora_post_event(ev.handle, b"203.0.113.9", 1)
        print("velmora_post_event:", reply)

    # A dispatcher: submit returns at once, its workers deliver (and read the
    # reply's status: only a 2xx counts as delivered).
    opts = dispatch.velmora_dispatcher_options_new()
    if (not opts or dispatch.velmora_dispatcher_options_set_workers(opts, 1) != VELMORA_OK
            or dispatch.velmora_dispatcher_options_set_collector(opts, args.collector.encode()) != VELMORA_OK):
        sys.exit("report.py: could not set the dispatcher's options (a collector is host[:port])")
    d = dispatch.velmora_dispatcher_start(opts)  # null after a "Dispatch Error:" line
    dispatch.velmora_dispatcher_options_free(opts)
    if not d:
        sys.exit("report.py: the dispatcher did not start")
    try:
        with Event(core, {"appKey": "python-app", "firstPartyCookie": "cookie-1", "eventType": "view",
                          "currentUrl": "/from/python/dispatcher"}) as ev:
            submitted = dispatch.velmora_dispatcher_submit(d, ev.handle, None, 2)
        print("velmora_dispatcher_submit:", SUBMIT_RESULTS.get(submitted, submitted))
        flushed = dispatch.velmora_dispatcher_flush(d, 10000)
        dispatch.velmora_dispatcher_shutdown(d, 1000)
        counters = Counters()
        dispatch.velmora_dispatcher_stats(d, ctypes.byref(counters), ctypes.sizeof(counters))
        print("delivered:", counters.delivered, "pending:", counters.pending)
    finally:
        dispatch.velmora_dispatcher_free(d)
    posted = reply is None or reply > 0
    return 0 if posted and submitted == 0 and flushed == 1 and counters.delivered == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
