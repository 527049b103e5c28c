// post_event inside TLS, against a TLS collector in this process on a free
// loopback port (P-256 certificate from a CA made here, which the benchmark's
// library trusts), and against a bare OpenSSL client doing the same exchange:
// the same request bytes, TCP_NODELAY, the same resumption (each ticket used
// once), SSL_shutdown before the abortive close.
//
// The measured path is post_event's with this endpoint: post_event_to()
// calls the library's internal functions exactly as post_event does.  The
// collector serves one connection at a time, as a single-threaded client
// needs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "delivery/request.h"
#include "delivery/tls.h"
#include "reporting/payload.h"
#include "support.h"
#include "test_pki.h"
#include "tls_server.h"
#include "velmora.h"

// ---- heap accounting
//
// As heap_counter.cpp, which this benchmark replaces: malloc and its
// relatives are defined here, and count what the calling thread asks for.
// They also count what it holds (usable sizes, less what it frees), so that
// an event's peak can be told apart from its churn: a handshake asks for
// the same 16 KiB buffers more than once.  Under a sanitizer, which brings
// its own allocator, nothing is replaced and the counts stay 0.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_TLS_BENCH_COUNT_HEAP 0
#else
#define VELMORA_TLS_BENCH_COUNT_HEAP 1
#endif

namespace {

thread_local std::size_t asked_bytes = 0;
thread_local std::size_t asked_count = 0;
thread_local long held_bytes = 0;
thread_local long held_peak = 0;

// The calling thread's peak from now on is measured from what it holds now.
void reset_peak() noexcept { held_peak = held_bytes; }
long peak_above(long base) noexcept { return held_peak - base; }

}  // namespace

#if VELMORA_TLS_BENCH_COUNT_HEAP

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

inline void* counted(void* p, std::size_t size) noexcept {
    if (p != nullptr) {
        asked_bytes += size;
        ++asked_count;
        held_bytes += static_cast<long>(malloc_usable_size(p));
        if (held_bytes > held_peak) held_peak = held_bytes;
    }
    return p;
}

inline void uncount(void* p) noexcept {
    if (p != nullptr) held_bytes -= static_cast<long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return counted(__libc_malloc(size), size); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size), n * size); }
void* realloc(void* ptr, std::size_t size) {
    uncount(ptr);
    void* p = __libc_realloc(ptr, size);
    if (p == nullptr && size != 0) {
        // The old block is still there.
        if (ptr != nullptr) held_bytes += static_cast<long>(malloc_usable_size(ptr));
        return nullptr;
    }
    return p == nullptr ? p : counted(p, size);
}
void free(void* ptr) {
    uncount(ptr);
    __libc_free(ptr);
}
void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size), size); }
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size), size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* p = counted(__libc_memalign(alignment, size), size);
    if (p == nullptr && size != 0) return 12;  // ENOMEM
    *out = p;
    return 0;
}

}  // extern "C"

#endif

extern "C" std::size_t bench_heap_bytes() noexcept { return asked_bytes; }
extern "C" std::size_t bench_heap_allocations() noexcept { return asked_count; }

namespace {

using clock_type = std::chrono::steady_clock;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

// ---- what the benchmarks share, prepared once in main()

struct fixture {
    velmora_test::credential identity;
    std::unique_ptr<tls_server> resuming;  // issues tickets
    std::unique_ptr<tls_server> full;      // issues none: every handshake is a full one
    velmora::property_map event;
    std::string request;  // the bytes the library sends for the event, to the resuming server
    std::string request_full;
    std::size_t context_bytes = 0, openssl_init_bytes = 0;
    long context_held = 0, openssl_init_held = 0;
    std::size_t system_dir_context_bytes = 0, bundle_context_bytes = 0;
    double bundle_ms = NAN;
};
fixture shared;

std::unique_ptr<tls_server> start_server(bool resumption) {
    tls_server_options o;
    o.identity = &shared.identity;
    o.resumption = resumption;
    o.keep_requests = false;
    return std::make_unique<tls_server>(o);
}

std::string request_for(const velmora_detail::endpoint& to) {
    auto props = shared.event;
    std::string body;
    velmora_detail::build_payload(props, body);
    std::int32_t length = velmora::gzip(body);
    velmora_detail::request_head head{&to, nullptr, 1, length, true};
    return velmora_detail::request_bytes(head, body.data());
}

// event.post_event(forward_ip, tp) towards `to`: the same steps as
// velmora::post_event (src/reporting/reporter.cpp).
std::int32_t post_event_to(const velmora_detail::endpoint& to, velmora& event) {
    if (event.properties.empty()) return 0;
    std::string payload;
    if (!velmora_detail::build_payload(event.properties, payload)) return 0;
    std::int32_t length = velmora::gzip(payload);
    if (length == 0) return 0;
    return velmora_detail::post_to(to, velmora_detail::step_limit, payload.data(), length, nullptr, 1);
}

std::size_t resumed_since(const tls_server& s, std::size_t first) {
    auto records = s.records();
    std::size_t n = 0;
    for (std::size_t i = first; i < records.size(); ++i) n += records[i].resumed ? 1 : 0;
    return n;
}

// ---- the bare OpenSSL client: blocking socket, OpenSSL's socket BIO, the
// newest ticket kept and used once.

class bare_client {
public:
    bare_client() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_file(ctx_, VELMORA_BENCH_TLS_CA);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_set_app_data(ctx_, this);
        SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* s) {
            auto* self = static_cast<bare_client*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            if (self->ticket_ != nullptr) SSL_SESSION_free(self->ticket_);
            self->ticket_ = s;
            return 1;
        });
    }
    ~bare_client() {
        if (ticket_ != nullptr) SSL_SESSION_free(ticket_);
        SSL_CTX_free(ctx_);
    }
    bare_client(const bare_client&) = delete;
    bare_client& operator=(const bare_client&) = delete;

    // One exchange: the number of reply bytes, or -1.
    int exchange(std::uint16_t port, const std::string& request, char* reply, int room) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int n = -1;
        SSL* ssl = nullptr;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
            if (ticket_ != nullptr) {
                SSL_set_session(ssl, ticket_);
                SSL_SESSION_free(ticket_);
                ticket_ = nullptr;
            }
            if (SSL_connect(ssl) == 1 &&
                SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                n = SSL_read(ssl, reply, room);
                resumed_ += SSL_session_reused(ssl);
                if (n > 0) SSL_shutdown(ssl);
            }
        }
        if (n > 0) {
            linger no_linger{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
        return n;
    }

    long resumed() const { return resumed_; }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL_SESSION* ticket_ = nullptr;
    long resumed_ = 0;
};

// ---- benchmarks

enum class handshake { resumed, full };

// velmora::post of the compressed body alone: the delivery, without the
// payload and its compression.
void bm_post(benchmark::State& state) {
    tls_server& server = *shared.resuming;
    const auto to = server.endpoint();
    const std::size_t body_at = shared.request.find("\n\n") + 2;
    const std::string body = shared.request.substr(body_at, shared.request.size() - body_at - 2);
    velmora_detail::post_to(to, velmora_detail::step_limit, body.data(), static_cast<std::int32_t>(body.size()),
                            nullptr, 1);
    long failed = 0;
    for (auto _ : state) {
        std::int32_t n = velmora_detail::post_to(to, velmora_detail::step_limit, body.data(),
                                                 static_cast<std::int32_t>(body.size()), nullptr, 1);
        if (n <= 0) ++failed;
    }
    if (failed > 0) state.SkipWithError("a post failed");
}

void bm_post_event(benchmark::State& state, handshake h) {
    tls_server& server = h == handshake::resumed ? *shared.resuming : *shared.full;
    const auto to = server.endpoint();
    {
        velmora warm(shared.event);  // the first exchange may be a full handshake
        post_event_to(to, warm);
    }
    server.wait_for_records(server.connections_accepted(), std::chrono::seconds(5));
    const std::size_t first = server.records().size();
    std::size_t heap = 0, allocations = 0;
    long peak = 0, failed = 0;
    for (auto _ : state) {
        velmora event(shared.event);
        std::size_t h0 = bench_heap_bytes(), a0 = bench_heap_allocations();
        const long base = held_bytes;
        reset_peak();
        std::int32_t n = post_event_to(to, event);
        heap += bench_heap_bytes() - h0;
        allocations += bench_heap_allocations() - a0;
        peak = std::max(peak, peak_above(base));
        if (n <= 0) ++failed;
        benchmark::DoNotOptimize(n);
    }
    server.wait_for_records(first + static_cast<std::size_t>(state.iterations()), std::chrono::seconds(5));
    const double iterations = static_cast<double>(state.iterations());
    state.counters["heap_bytes"] = static_cast<double>(heap) / iterations;
    state.counters["peak_held_bytes"] = static_cast<double>(peak);
    state.counters["allocations"] = static_cast<double>(allocations) / iterations;
    state.counters["resumed_pct"] = 100.0 * static_cast<double>(resumed_since(server, first)) / iterations;
    state.counters["failed"] = static_cast<double>(failed);
    if (failed > 0) state.SkipWithError("a post failed");
}

// post_event and the bare client in turns, each event timed on its own, so
// that both see the same machine: the ratio is the library's cost over what
// TLS itself costs.
void bm_vs_bare(benchmark::State& state, handshake h) {
    tls_server& server = h == handshake::resumed ? *shared.resuming : *shared.full;
    const auto to = server.endpoint();
    const std::string& request = h == handshake::resumed ? shared.request : shared.request_full;
    bare_client client;
    std::string reply(request.size() + velmora_detail::spare_bytes, '\0');
    {
        velmora warm(shared.event);
        post_event_to(to, warm);
        client.exchange(server.port(), request, reply.data(), static_cast<int>(reply.size()));
    }
    const long resumed_before = client.resumed();
    clock_type::duration library{}, bare{};
    long failed = 0;
    for (auto _ : state) {
        velmora event(shared.event);
        auto t0 = clock_type::now();
        if (post_event_to(to, event) <= 0) ++failed;
        auto t1 = clock_type::now();
        if (client.exchange(server.port(), request, reply.data(), static_cast<int>(reply.size())) <= 0) ++failed;
        auto t2 = clock_type::now();
        library += t1 - t0;
        bare += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["library_us"] = std::chrono::duration<double, std::micro>(library).count() / iterations;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / iterations;
    state.counters["ratio"] = std::chrono::duration<double>(library).count() / std::chrono::duration<double>(bare).count();
    state.counters["bare_resumed_pct"] =
        100.0 * static_cast<double>(client.resumed() - resumed_before) / iterations;
    if (failed > 0) state.SkipWithError("an exchange failed");
}

// ---- OpenSSL's own floor: the client's side of one exchange over memory
// BIOs, with a server in the same thread, and only the client's calls timed
// (its thread's CPU): no sockets, no library.  The client is set up as the
// library's context is (X25519 then P-256, released buffers, 2 KiB records,
// verification against the CA, tickets kept by the callback and each used
// once); the server is OpenSSL's default (two tickets after a full
// handshake, one after a resumed one).

namespace floor_run {

SSL_SESSION* newest = nullptr;
int keep_newest(SSL*, SSL_SESSION* t) {
    if (newest != nullptr) SSL_SESSION_free(newest);
    newest = t;
    return 1;
}

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace floor_run

// range(0): 1 resumes (psk_dhe_ke), 0 runs full handshakes, 2 resumes with psk_ke.
void bm_openssl_floor(benchmark::State& state) {
    using namespace floor_run;
    const bool resume = state.range(0) != 0, psk_ke = state.range(0) == 2;
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, shared.identity.cert.get());
    SSL_CTX_use_PrivateKey(server, shared.identity.key.get());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set1_groups_list(client, velmora_detail::tls_library_groups);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_file(client, VELMORA_BENCH_TLS_CA);
    SSL_CTX_set_mode(client, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_tlsext_max_fragment_length(client, TLSEXT_max_fragment_length_2048);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client, keep_newest);
    if (psk_ke) {
        SSL_CTX_set_options(client, SSL_OP_ALLOW_NO_DHE_KEX);
        SSL_CTX_set_options(server, SSL_OP_ALLOW_NO_DHE_KEX);
#ifdef SSL_OP_PREFER_NO_DHE_KEX
        SSL_CTX_set_options(server, SSL_OP_PREFER_NO_DHE_KEX);
#endif
    }
    if (!resume) SSL_CTX_set_num_tickets(server, 0);
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string& request = shared.request;
    char buf[4096];
    long failed = 0, resumed = 0;
    double client_us = 0, new_free_us = 0, hello_us = 0, done_us = 0;
    for (auto _ : state) {
        BIO* to_server = BIO_new(BIO_s_mem());
        BIO* to_client = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(to_server, -1);
        BIO_set_mem_eof_return(to_client, -1);
        BIO_up_ref(to_server);
        BIO_up_ref(to_client);
        SSL* s = SSL_new(server);
        SSL_set_bio(s, to_server, to_client);
        SSL_set_accept_state(s);

        double t0 = thread_cpu_us();
        SSL* c = SSL_new(client);
        SSL_set_bio(c, to_client, to_server);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c), "127.0.0.1");
        SSL_set_connect_state(c);
        if (resume && newest != nullptr) {
            SSL_set_session(c, newest);
            SSL_SESSION_free(newest);
            newest = nullptr;
        }
        const double made = thread_cpu_us();
        new_free_us += made - t0;
        int rc = SSL_do_handshake(c);  // ClientHello
        client_us += thread_cpu_us() - t0;
        hello_us += thread_cpu_us() - made;
        (void)SSL_do_handshake(s);  // the server's flight
        t0 = thread_cpu_us();
        rc = SSL_do_handshake(c);  // Finished
        done_us += thread_cpu_us() - t0;
        if (rc == 1) SSL_write(c, request.data(), static_cast<int>(request.size()));
        client_us += thread_cpu_us() - t0;
        (void)SSL_do_handshake(s);  // and its tickets
        std::size_t got = 0;
        while (SSL_read_ex(s, buf, sizeof buf, &got) == 1 && got > 0) {
        }
        SSL_write(s, reply, sizeof reply - 1);
        t0 = thread_cpu_us();
        int n = SSL_read(c, buf, sizeof buf);  // tickets, then the reply
        if (rc != 1 || n <= 0) ++failed;
        if (SSL_session_reused(c)) ++resumed;
        SSL_set_quiet_shutdown(c, 1);
        SSL_shutdown(c);
        double t2 = thread_cpu_us();
        SSL_free(c);
        double t3 = thread_cpu_us();
        new_free_us += t3 - t2;
        client_us += t3 - t0;
        SSL_free(s);
        ERR_clear_error();
    }
    if (newest != nullptr) SSL_SESSION_free(newest);
    newest = nullptr;
    SSL_CTX_free(client);
    SSL_CTX_free(server);
    const double n = static_cast<double>(state.iterations());
    state.counters["client_us"] = client_us / n;
    state.counters["hello_us"] = hello_us / n;
    state.counters["done_us"] = done_us / n;
    state.counters["ssl_new_free_us"] = new_free_us / n;
    state.counters["resumed_pct"] = 100.0 * static_cast<double>(resumed) / n;
    if (failed > 0) state.SkipWithError("an exchange failed");
}

// The count: a fresh collector, 1,000 events from one thread, and
// how many handshakes after the first resumed.
void bm_thousand_events(benchmark::State& state) {
    for (auto _ : state) {
        auto server = start_server(true);
        const auto to = server->endpoint();
        auto start = clock_type::now();
        int delivered = 0;
        for (int i = 0; i < 1000; ++i) {
            velmora event(shared.event);
            delivered += post_event_to(to, event) > 0 ? 1 : 0;
        }
        double s = std::chrono::duration<double>(clock_type::now() - start).count();
        server->wait_for_records(1000, std::chrono::seconds(5));
        auto records = server->records();
        std::size_t resumed = 0;
        for (std::size_t i = 1; i < records.size(); ++i) resumed += records[i].resumed ? 1 : 0;
        state.counters["delivered"] = delivered;
        state.counters["resumed_after_first_pct"] = 100.0 * static_cast<double>(resumed) / 999.0;
        state.counters["events_per_s"] = 1000.0 / s;
    }
}

// Heap held by an SSL_CTX that trusts `ca` (a directory read lazily, or a
// bundle read whole), once made.
std::size_t context_held(const char* ca, bool directory, double* ms) {
    const long base = held_bytes;
    auto start = clock_type::now();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int ok = directory ? SSL_CTX_load_verify_dir(ctx, ca) : SSL_CTX_load_verify_file(ctx, ca);
    if (ms != nullptr) *ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    long held = held_bytes - base;
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ok == 1 && held > 0 ? static_cast<std::size_t>(held) : 0;
}

void goals() {
    const double resumed_us = bench::figure("BM_TlsPostEvent/resumed", 1, "time_us");
    const double full_us = bench::figure("BM_TlsPostEvent/full", 1, "time_us");
    const double post_us = bench::figure("BM_TlsPost/resumed", 1, "time_us");
    const double ratio = bench::figure("BM_TlsPostEventVsBareClient/resumed", 1, "ratio");
    const double ratio_full = bench::figure("BM_TlsPostEventVsBareClient/full", 1, "ratio");
    const double bare_us = bench::figure("BM_TlsPostEventVsBareClient/resumed", 1, "bare_us");
    const double bare_full_us = bench::figure("BM_TlsPostEventVsBareClient/full", 1, "bare_us");
    const double resumed_pct = bench::figure("BM_ThousandEvents", 1, "resumed_after_first_pct");
    const double thousand_rate = bench::figure("BM_ThousandEvents", 1, "events_per_s");
    const double heap = bench::figure("BM_TlsPostEvent/resumed", 1, "heap_bytes");
    const double heap_full = bench::figure("BM_TlsPostEvent/full", 1, "heap_bytes");
    const double peak = bench::figure("BM_TlsPostEvent/resumed", 1, "peak_held_bytes");
    const double peak_full = bench::figure("BM_TlsPostEvent/full", 1, "peak_held_bytes");

    bench::goal_line("handshakes resumed after the first, 1,000 events, 1 thread (%)", resumed_pct, ">= 99",
                     resumed_pct >= 99);
    bench::goal_line("  events/s over those 1,000", thousand_rate, "", -1);
    bench::goal_line("resumed events/s, 1 thread, loopback, P-256 server", 1e6 / resumed_us, ">= 1000",
                     1e6 / resumed_us >= 1000);
    bench::goal_line("  bare OpenSSL client, resumed", 1e6 / bare_us, "", -1);
    bench::goal_line("  full-handshake events/s: post_event / bare OpenSSL client", 1e6 / full_us, "", -1);
    bench::goal_line("", 1e6 / bare_full_us, "", -1);
    bench::goal_line("  post (the compressed body alone), resumed events/s", 1e6 / post_us, "", -1);
    bench::goal_line("post_event over TLS / bare OpenSSL client, resumed, in turns", ratio, "<= 1.10",
                     ratio <= 1.10);
    bench::goal_line("  the same, full handshakes", ratio_full, "", -1);
    bench::goal_line("heap per TLS event, resumed: most held at once (KB)", peak / 1024, "<= 100",
                     peak / 1024 <= 100);
    bench::goal_line("  asked for in all, resumed (KB)", heap / 1024, "", -1);
    bench::goal_line("  most held at once / asked for, full handshake (KB)", peak_full / 1024, "", -1);
    bench::goal_line("", heap_full / 1024, "", -1);
    const double context_kb = static_cast<double>(shared.context_held) / 1024;
    bench::goal_line("client context, made once: held (KB)", context_kb, "<= 64", context_kb <= 64);
    bench::goal_line("  asked for while making it (KB)", static_cast<double>(shared.context_bytes) / 1024, "", -1);
    bench::goal_line("  OpenSSL's own initialisation before it: held / asked (KB)",
                     static_cast<double>(shared.openssl_init_held) / 1024, "", -1);
    bench::goal_line("", static_cast<double>(shared.openssl_init_bytes) / 1024, "", -1);
    bench::goal_line("  held by a context on the system CA directory, read lazily (KB)",
                     static_cast<double>(shared.system_dir_context_bytes) / 1024, "", -1);
    bench::goal_line("  held by a context loading the system CA bundle whole (KB)",
                     static_cast<double>(shared.bundle_context_bytes) / 1024, "", -1);
    bench::goal_line("  ... and the time that takes (ms)", shared.bundle_ms, "", -1);
}

}  // namespace

int main(int argc, char** argv) {
    // The collector's own writes to a reset connection must not end the run.
    std::signal(SIGPIPE, SIG_IGN);

    // Weighed before anything else uses OpenSSL.
    std::size_t h0 = bench_heap_bytes();
    long held0 = held_bytes;
    OPENSSL_init_ssl(0, nullptr);
    shared.openssl_init_bytes = bench_heap_bytes() - h0;
    shared.openssl_init_held = held_bytes - held0;

    // The CA the benchmark's library was built to trust, written where it
    // reads it; then the context, as the first event would make it.
    const velmora_test::credential& ca = velmora_test::trusted_ca(VELMORA_BENCH_TLS_PKI_DIR);
    shared.identity = velmora_test::server_credential(ca);
    velmora_detail::exchange_outcome o;
    std::size_t h1 = bench_heap_bytes();
    long held1 = held_bytes;
    if (!velmora_detail::tls_context_ready(o)) {
        std::fprintf(stderr, "tls_bench: %s", velmora_detail::describe(o).c_str());
        return 1;
    }
    shared.context_bytes = bench_heap_bytes() - h1;
    shared.context_held = held_bytes - held1;
    shared.system_dir_context_bytes = context_held("/etc/ssl/certs", true, nullptr);
    shared.bundle_context_bytes = context_held("/etc/ssl/certs/ca-certificates.crt", false, &shared.bundle_ms);

    shared.event = bench::realistic_event();
    shared.resuming = start_server(true);
    shared.full = start_server(false);
    shared.request = request_for(shared.resuming->endpoint());
    shared.request_full = request_for(shared.full->endpoint());

    for (auto [name, h] : {std::pair{"resumed", handshake::resumed}, std::pair{"full", handshake::full}}) {
        benchmark::RegisterBenchmark((std::string("BM_TlsPostEvent/") + name).c_str(), bm_post_event, h)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_TlsPostEventVsBareClient/") + name).c_str(), bm_vs_bare, h)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_TlsPost/resumed", bm_post)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_OpenSslFloor", bm_openssl_floor)
        ->ArgName("handshake")
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_ThousandEvents", bm_thousand_events)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    int rc = bench::run_benchmarks(argc, argv, goals);
    shared.resuming.reset();
    shared.full.reset();
    return rc;
}
