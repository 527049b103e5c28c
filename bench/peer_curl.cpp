// A libcurl multi client beside the dispatcher: the peer of wan_bench's rate
// mode.  Run inside ../shared/tools/slow-link (bench/wan.sh peer does).
//
//   peer_curl --rate R --seconds S [--max-in-flight N] [--rtt MS] [--far ADDR]
//             [--drain S] [--label L] [--json FILE] [--loop socket|poll]
//
// One thread drives libcurl's multi interface with socket callbacks over
// epoll (--loop poll: curl_multi_perform and curl_multi_poll, which visit
// every transfer under way at each wake-up).  It sends what the dispatcher sends for wan_bench's events: the same
// payload (velmora_detail::build_payload of bench::realistic_event()), gzip'd
// by the library's compressor, so the body bytes are identical, POSTed to
// /zqt.fcgi?tp=1 with Content-Type text/plain and the event's sequence number
// in Vlm-Forward-Ip, over a fresh TCP connection each (no reuse), no "Accept:"
// and no "Expect:".  It paces event seq at seq/R seconds after the start, as
// wan_bench's submitters do, and holds at most --max-in-flight transfers
// under way (the dispatcher's default, 4,096, and at most a quarter of
// RLIMIT_NOFILE, as the dispatcher caps it); the rest wait their turn in order.
//
// Measured as wan_bench's rate mode measures the dispatcher: the collector
// (bench/far_collector.h) times each arrival; delivered within 1 s of the last
// event's start; CPU per delivered event is the process's CPU from the start
// of the run until every transfer ended, less the collector's threads.
// wan_bench also subtracts its submitters' CPU (submit() builds the payload);
// here the payload is built once before the run for the same reason, and each
// event copies it and compresses the copy inside the measured loop, as the
// dispatcher's worker compresses what submit() left uncompressed.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/compress.h"
#include "far_collector.h"
#include "reporting/payload.h"
#include "support.h"

namespace {

using bench::far_collector;
using bench::process_cpu_now;
using bench::since;
using bench::steady;

struct settings {
    double rate = 1000;
    double seconds = 10;
    std::size_t max_in_flight = 4096;  // the dispatcher's default
    double rtt_ms = 0;
    std::string far = "127.77.0.2";
    std::string json;
    std::string label;
    double drain_s = 30;
    bool poll = false;  // curl_multi_perform and curl_multi_poll in place of socket callbacks
};

// One easy handle and what its transfer needs while under way.
struct transfer {
    CURL* easy = nullptr;
    curl_slist* head = nullptr;
    std::string body;
    std::size_t seq = 0;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The multi handle over one epoll set.
struct loop {
    CURLM* multi = nullptr;
    int ep = -1;
    long timer_ms = -1;  // as libcurl last asked: < 0 none
    steady::time_point timer_at;

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
        auto* l = static_cast<loop*>(userp);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(l->ep, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event e{};
        e.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        e.data.fd = s;
        if (socketp == nullptr) {
            ::epoll_ctl(l->ep, EPOLL_CTL_ADD, s, &e);
            curl_multi_assign(l->multi, s, l);
        } else {
            ::epoll_ctl(l->ep, EPOLL_CTL_MOD, s, &e);
        }
        return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* l = static_cast<loop*>(userp);
        l->timer_ms = timeout_ms;
        if (timeout_ms >= 0) l->timer_at = steady::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }
};

std::string seq_address(std::size_t seq) {
    char b[32];
    std::snprintf(b, sizeof b, "%012zu", seq);
    return b;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

int run(const settings& s) {
    const std::size_t total = static_cast<std::size_t>(s.rate * s.seconds);
    std::size_t cap = s.max_in_flight;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) cap = std::min<std::size_t>(cap, std::max<rlim_t>(rl.rlim_cur / 4, 1));
    far_collector c(total, false, 1);

    // The payload every event carries, as submit() builds it.
    std::map<std::string, std::string> event = bench::realistic_event();
    std::string payload;
    if (!velmora_detail::build_payload(event, payload)) return 1;
    velmora_detail::compressor z;
    const std::string url = "http://" + s.far + ":" + std::to_string(c.port()) + "/zqt.fcgi?tp=1";

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    loop l;
    l.multi = curl_multi_init();
    l.ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (!s.poll) {
        curl_multi_setopt(l.multi, CURLMOPT_SOCKETFUNCTION, loop::on_socket);
        curl_multi_setopt(l.multi, CURLMOPT_SOCKETDATA, &l);
        curl_multi_setopt(l.multi, CURLMOPT_TIMERFUNCTION, loop::on_timer);
        curl_multi_setopt(l.multi, CURLMOPT_TIMERDATA, &l);
    }

    std::vector<std::unique_ptr<transfer>> all;  // every handle made
    std::vector<transfer*> idle;                 // handles to use again
    std::vector<double> started(total, -1.0);    // seconds after the collector's t0
    std::deque<std::size_t> waiting;             // due, beyond the cap
    std::size_t next = 0, in_flight = 0, failed = 0, peak_in_flight = 0;
    double last = 0;
    int running = 0;

    auto begin = [&](std::size_t seq) {
        transfer* t;
        if (idle.empty()) {
            all.push_back(std::make_unique<transfer>());
            t = all.back().get();
            t->easy = curl_easy_init();
            curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
            curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, 10000L);  // the library's step limit
            curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        } else {
            t = idle.back();
            idle.pop_back();
        }
        t->seq = seq;
        t->body = payload;
        if (z.gzip(t->body) <= 0) {
            idle.push_back(t);
            return false;
        }
        const std::string forward = "Vlm-Forward-Ip: " + seq_address(seq);
        // In the library's order: libcurl writes Host first and Content-Length last.
        t->head = curl_slist_append(nullptr, forward.c_str());
        t->head = curl_slist_append(t->head, "Content-Type: text/plain");
        t->head = curl_slist_append(t->head, "Accept:");
        t->head = curl_slist_append(t->head, "Expect:");
        curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->head);
        curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
        curl_multi_add_handle(l.multi, t->easy);
        peak_in_flight = std::max(peak_in_flight, ++in_flight);
        return true;
    };
    auto settle = [&] {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(l.multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            long status = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (m->data.result != CURLE_OK || status != 200) ++failed;
            curl_multi_remove_handle(l.multi, t->easy);
            curl_slist_free_all(t->head);
            t->head = nullptr;
            idle.push_back(t);
            --in_flight;
        }
    };

    const double cpu0 = process_cpu_now(), col0 = c.cpu();
    const auto start = steady::now() + std::chrono::milliseconds(50);
    auto due = [&](std::size_t seq) {
        return start + std::chrono::duration_cast<steady::duration>(
                           std::chrono::duration<double>(static_cast<double>(seq) / s.rate));
    };
    std::size_t within = 0;
    bool counted_within = false;
    steady::time_point within_at{}, give_up{};
    std::vector<epoll_event> ev(1024);
    // Bounded: every event starts by the run's end, then the drain's limit.
    for (;;) {
        const auto now = steady::now();
        for (; next < total && due(next) <= now; ++next) {
            started[next] = since(c.t0(), now);
            last = started[next];
            waiting.push_back(next);
            if (next + 1 == total) {
                within_at = c.t0() + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(last + 1.0));
                give_up = within_at + std::chrono::duration_cast<steady::duration>(
                                          std::chrono::duration<double>(s.drain_s));
            }
        }
        while (!waiting.empty() && in_flight < cap) {
            if (!begin(waiting.front())) ++failed;
            waiting.pop_front();
        }
        if (l.timer_ms >= 0 && l.timer_at <= steady::now()) {
            l.timer_ms = -1;
            curl_multi_socket_action(l.multi, CURL_SOCKET_TIMEOUT, 0, &running);
            settle();
        }
        if (next == total) {
            if (!counted_within && steady::now() >= within_at) {
                within = c.received();
                counted_within = true;
            }
            if (counted_within && (in_flight == 0 && waiting.empty())) break;
            if (steady::now() >= give_up) break;
        }
        // Sleep until the next event is due, libcurl's timer, or a socket.
        auto wake = now + std::chrono::milliseconds(100);
        if (next < total) wake = std::min(wake, due(next));
        if (l.timer_ms >= 0) wake = std::min(wake, l.timer_at);
        if (next == total && !counted_within) wake = std::min(wake, within_at);
        const auto wait = std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(wake - steady::now()).count(), 0);
        if (s.poll) {
            curl_multi_poll(l.multi, nullptr, 0, static_cast<int>(wait), nullptr);
            curl_multi_perform(l.multi, &running);
            settle();
            continue;
        }
        int n = ::epoll_wait(l.ep, ev.data(), static_cast<int>(ev.size()), static_cast<int>(wait));
        for (int i = 0; i < n; ++i) {
            int flags = (ev[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) | (ev[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                        (ev[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(l.multi, ev[i].data.fd, flags, &running);
        }
        if (n > 0) settle();
    }
    const double cpu = process_cpu_now() - cpu0 - (c.cpu() - col0);
    const std::size_t unfinished = in_flight + waiting.size();

    std::vector<double> lat;
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < total; ++i) {
        double a = c.arrival(i);
        if (a >= 0) ++delivered;
        if (a >= 0 && started[i] >= 0) lat.push_back((a - started[i]) * 1000.0 + s.rtt_ms / 2);
    }
    for (auto& t : all) {
        curl_multi_remove_handle(l.multi, t->easy);
        curl_slist_free_all(t->head);
        curl_easy_cleanup(t->easy);
    }
    curl_multi_cleanup(l.multi);
    ::close(l.ep);
    curl_global_cleanup();

    char body[1024];
    std::snprintf(body, sizeof body,
                  "{\"mode\":\"rate\",\"client\":\"curl-multi-%s\",\"label\":\"%s\",\"rtt_ms\":%f,"
                  "\"offered_per_s\":%.0f,\"seconds\":%.1f,\"max_in_flight\":%zu,\"offered\":%zu,"
                  "\"delivered_within_1s\":%zu,\"delivered_within_1s_pct\":%.3f,\"delivered\":%zu,"
                  "\"delivered_per_s\":%.0f,\"latency_p50_ms\":%.1f,\"latency_p99_ms\":%.1f,"
                  "\"cpu_us_per_event\":%.1f,\"peak_connections\":%zu,\"peak_in_flight\":%zu,"
                  "\"failed\":%zu,\"unfinished\":%zu,\"duplicates\":%zu,\"curl\":\"%s\"}",
                  s.poll ? "poll" : "socket", s.label.c_str(), s.rtt_ms, s.rate, s.seconds, cap, total, within,
                  total ? 100.0 * static_cast<double>(within) / static_cast<double>(total) : 0, delivered,
                  static_cast<double>(within) / (last + 1.0), percentile(lat, 0.5), percentile(lat, 0.99),
                  delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0, c.peak_open(), peak_in_flight,
                  failed, unfinished, c.duplicates(), curl_version_info(CURLVERSION_NOW)->version);
    std::printf("%s\n", body);
    if (!s.json.empty()) {
        if (FILE* f = std::fopen(s.json.c_str(), "a")) {
            std::fprintf(f, "%s\n", body);
            std::fclose(f);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    int i = 1;
    if (argc > 1 && std::string(argv[1]) == "rate") ++i;  // wan_bench's mode word, accepted
    for (; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--rate") s.rate = std::atof(v.c_str());
        else if (k == "--seconds") s.seconds = std::atof(v.c_str());
        else if (k == "--max-in-flight") s.max_in_flight = std::strtoul(v.c_str(), nullptr, 10);
        else if (k == "--rtt") s.rtt_ms = std::atof(v.c_str());
        else if (k == "--far") s.far = v;
        else if (k == "--json") s.json = v;
        else if (k == "--label") s.label = v;
        else if (k == "--drain") s.drain_s = std::atof(v.c_str());
        else if (k == "--loop" && (v == "socket" || v == "poll")) s.poll = v == "poll";
        else {
            std::fprintf(stderr, "peer_curl: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (s.rate <= 0 || s.seconds <= 0 || s.max_in_flight == 0) {
        std::fprintf(stderr, "peer_curl: --rate, --seconds and --max-in-flight must be positive\n");
        return 2;
    }
    // Room for thousands of connections in flight (as wan_bench).
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return run(s);
}
