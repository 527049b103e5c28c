#!/usr/bin/env python3
"""examples/python/report.py against velmora-collector: the two events it
sends (one posted, one through a dispatcher) as the collector decoded them."""
import argparse
import json
import selectors
import subprocess
import sys
import time


def wait_for_listening(collector, limit):
    """True once the collector said it listens, within `limit` seconds."""
    deadline = time.monotonic() + limit
    sel = selectors.DefaultSelector()
    sel.register(collector.stderr, selectors.EVENT_READ)
    seen = b""
    while time.monotonic() < deadline:
        if sel.select(timeout=max(0.0, deadline - time.monotonic())):
            chunk = collector.stderr.readline()
            if not chunk:
                return False
            seen += chunk
            if b"listening on" in chunk:
                return True
    return False


def main():
    parser = argparse.ArgumentParser()
    for option in ("--collector", "--listen", "--script"):
        parser.add_argument(option, required=True)
    # Without them, report.py's defaults: the libraries by their SONAMEs,
    # found through LD_LIBRARY_PATH.
    parser.add_argument("--core")
    parser.add_argument("--dispatch")
    args = parser.parse_args()
    paths = []
    if args.core:
        paths += ["--core", args.core]
    if args.dispatch:
        paths += ["--dispatch", args.dispatch]

    collector = subprocess.Popen([args.collector, "--listen", args.listen, "--count", "2"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if not wait_for_listening(collector, 10):
            print("velmora-collector did not start listening on", args.listen)
            return 1
        report = subprocess.run([sys.executable, args.script] + paths,
                                capture_output=True, text=True, timeout=60)
        print(report.stdout + report.stderr, end="")
        if report.returncode != 0:
            print("report.py exited with", report.returncode)
            return 1
        out, _ = collector.communicate(timeout=10)
    finally:
        if collector.poll() is None:
            collector.kill()
            collector.wait()
    events = [json.loads(line) for line in out.decode().splitlines()]
    # Any order: the dispatcher's event is sent after the posted one has been answered.
    expected = [
        {"tp": 1, "forward_ip": "203.0.113.9",
         "standard": {"appKey": "python-app", "firstPartyCookie": "cookie-1", "eventType": "click",
                      "currentUrl": "/from/python", "language": "py"},
         "custom": {"m_nul": "a\0b"}, "problems": []},
        {"tp": 2, "forward_ip": None,
         "standard": {"appKey": "python-app", "firstPartyCookie": "cookie-1", "eventType": "view",
                      "currentUrl": "/from/python/dispatcher"},
         "custom": {}, "problems": []},
    ]
    # The collector lists every standard field; only those set here have values.
    for e in events:
        e["standard"] = {k: v for k, v in e["standard"].items() if v != ""}
    if events != expected:
        print("the collector decoded:\n" + "\n".join(json.dumps(e) for e in events))
        print("expected:\n" + "\n".join(json.dumps(e) for e in expected))
        return 1
    print("both events decoded as sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
