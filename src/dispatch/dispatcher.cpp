#include "dispatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "delivery/compress.h"
#include "delivery/diagnostic.h"
#include "event_queue.h"
#include "reporting/payload.h"
#include "retry.h"
#include "spool.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace velmora_detail;

// The names the reporter requires a value for.
constexpr const char* required_fields[] = {"appKey", "firstPartyCookie", "eventType"};

bool complete(const velmora::property_map& event) {
    if (event.empty()) return false;
    for (const char* name : required_fields) {
        auto it = event.find(name);
        if (it == event.end() || it->second.empty()) return false;
    }
    return true;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void print(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// A random 128-bit id in hex.
std::string random_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No kernel source: a seeded generator still makes collisions unlikely.
            std::random_device rd;
            for (auto& b : bytes) b = static_cast<unsigned char>(rd());
            break;
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        id[2 * i] = hex[bytes[i] >> 4];
        id[2 * i + 1] = hex[bytes[i] & 15];
    }
    return id;
}

// Counters whose snapshot must add up (accepted = delivered + rejected +
// expired + pending): written under the dispatcher's lock inside a sequence
// lock, read lock-free.
enum counter : std::size_t {
    c_submitted,  // those that reached the queue (the rest count apart)
    c_accepted,
    c_refused_full,
    c_delivered,
    c_retried,
    c_rejected,
    c_expired,
    c_pending,
    c_in_flight,
    c_recovered,
    c_oldest_ms,  // submission time of the oldest pending event, or 0
    c_count
};

}  // namespace

struct velmora_dispatcher::impl {
    impl(const endpoint& to, const options& o)
        : host(to.host), port(to.port), opt(o), backoff(o.retry_first, o.retry_max) {}

    std::string host;
    std::uint16_t port;
    endpoint target() const { return {host.c_str(), port}; }
    options opt;

    std::mutex mu;
    std::condition_variable work_cv;  // workers: an event, a probe time, or the stop
    std::condition_variable poll_cv;  // the polling worker (see work())
    std::condition_variable done_cv;  // flush and shutdown: nothing pending
    std::condition_variable keep_cv;  // the spool's housekeeping thread
    std::unique_ptr<spool> store;
    std::unique_ptr<event_queue> queue;
    bool stopping = false;  // no new events
    bool cancel = false;    // give up on everything, now
    bool shut_down = false;
    unsigned idle = 0;      // workers waiting for an event
    unsigned signalled = 0; // of those, woken and not yet running
    bool polling = false;   // one idle worker looks for events every millisecond
    steady::time_point last_taken{};
    unsigned done_waiters = 0;
    std::atomic<bool> closed{false};  // submit sees stopping without the lock
    std::atomic<bool> forked{false};  // this copy lives in a forked child
    std::atomic<bool> fork_said{false};  // the child's first submit said why it is stopped
    int wake_fd = -1;                 // readable once cancelled: ends every wait on the network
    std::vector<pthread_t> threads;

    // Delivery health: while failing, one probe at a time, at next_probe.
    bool failing = false;
    bool probe_out = false;
    steady::time_point next_probe{};
    steady::time_point failing_since{};
    velmora_detail::backoff backoff;
    std::mt19937_64 rng{std::random_device{}()};

    // The collector's address, resolved at most once a minute, and again
    // after a connect failure.
    std::mutex resolve_mu;
    sockaddr_in address{};
    bool address_numeric = false;
    bool address_valid = false;
    steady::time_point resolved_at{};

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> c[c_count] = {};
    // Calls of submit() refused before the queue (stopped, incomplete); the
    // rest are counted under the lock, which they take anyway.
    std::atomic<std::uint64_t> submitted_early{0};
    std::atomic<std::uint64_t> refused_incomplete{0};

    // Counter updates, under `mu`.
    void begin_write() noexcept {
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void end_write() noexcept {
        std::int64_t oldest = queue->oldest_submitted_ms();
        c[c_oldest_ms].store(oldest < 0 ? 0 : static_cast<std::uint64_t>(oldest), std::memory_order_relaxed);
        c[c_in_flight].store(queue->in_flight(), std::memory_order_relaxed);
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void add(counter k, std::uint64_t n = 1) noexcept {
        c[k].store(c[k].load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void sub(counter k, std::uint64_t n = 1) noexcept {
        c[k].store(c[k].load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    }
    std::uint64_t get(counter k) const noexcept { return c[k].load(std::memory_order_relaxed); }

    bool nothing_pending() const noexcept { return get(c_pending) == 0; }

    void wake_done() {
        if (done_waiters > 0 && nothing_pending()) done_cv.notify_all();
    }


    bool get_address(sockaddr_in& out, exchange_outcome& o);
    void forget_address();
    void work();
    void keep_house();
    void attempt(std::unique_lock<std::mutex>& lk, pending_event& e, bool probe, std::string& reply,
                 compressor& z);
    void end_event(pending_event& e, counter outcome);
    void stop_threads();
};

namespace {

// Every live dispatcher, so that fork() finds them in a known state: the
// prepare handler takes each one's lock (no counter update or queue change is
// half done), and the child marks them stopped and lets go.
//
// Made on first use and never destroyed: a dispatcher in the application's
// own static storage may be made before this file's statics and destroyed
// after them.
struct dispatcher_registry {
    std::mutex mu;
    std::vector<velmora_dispatcher::impl*> live;
    // Dispatchers a forked child can never use or safely destroy (their
    // threads and any waiter on their condition variables exist only in the
    // parent).
    std::vector<velmora_dispatcher::impl*> abandoned;
};
dispatcher_registry& dispatchers() {
    static dispatcher_registry* r = new dispatcher_registry;
    return *r;
}

// Then no library thread is inside SQLite: the spool's fork guard, taken
// last (a thread inside SQLite never waits for a dispatcher's lock), waits
// for the calls under way and holds back new ones, so that the child finds
// SQLite's own mutexes free and can use SQLite (its own dispatcher on
// another spool, or the application's database).
extern "C" void before_fork() {
    dispatchers().mu.lock();
    for (auto* d : dispatchers().live) d->mu.lock();
    spool_before_fork();
}
extern "C" void after_fork_parent() {
    spool_after_fork_parent();
    for (auto* d : dispatchers().live) d->mu.unlock();
    dispatchers().mu.unlock();
}
extern "C" void after_fork_child() {
    spool_after_fork_child();
    for (auto* d : dispatchers().live) {
        d->forked.store(true);
        d->closed.store(true);
        d->mu.unlock();
    }
    dispatchers().mu.unlock();
}

void register_dispatcher(velmora_dispatcher::impl* d) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    std::lock_guard<std::mutex> lk(dispatchers().mu);
    dispatchers().live.push_back(d);
}

void unregister_dispatcher(velmora_dispatcher::impl* d) {
    auto& r = dispatchers();
    std::lock_guard<std::mutex> lk(r.mu);
    r.live.erase(std::remove(r.live.begin(), r.live.end(), d), r.live.end());
}

// Starts a thread with every signal blocked, so that the application's
// signals go to its own threads.  Returns 0 or the error number.
int start_thread(pthread_t& t, void* (*run)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&t, nullptr, run, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

extern "C" void* run_worker(void* p) {
    static_cast<velmora_dispatcher::impl*>(p)->work();
    return nullptr;
}
extern "C" void* run_housekeeping(void* p) {
    static_cast<velmora_dispatcher::impl*>(p)->keep_house();
    return nullptr;
}

// What failed, for the one line printed when delivery starts failing.
std::string failure_text(const exchange_outcome& o, const reply_verdict& v) {
    if (o.failed != failed_step::none && o.failed != failed_step::read) {
        std::string line = describe(o);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    if (o.result < 0) return "the read of the reply failed";
    if (o.result == 0) return "the collector closed the connection without replying";
    if (v.status == 0) return "the reply is not HTTP";
    return "HTTP status " + std::to_string(v.status);
}

}  // namespace

bool velmora_dispatcher::impl::get_address(sockaddr_in& out, exchange_outcome& o) {
    std::lock_guard<std::mutex> lk(resolve_mu);
    auto now = steady::now();
    if (address_valid && (address_numeric || now - resolved_at < std::chrono::minutes(1))) {
        out = address;
        return true;
    }
    // resolve() reads a numeric address without the resolver; such an
    // address never needs resolving again.
    sockaddr_in a{};
    if (!resolve(target(), a, o)) return false;
    in_addr numeric{};
    address_numeric = ::inet_pton(AF_INET, host.c_str(), &numeric) == 1;
    address = a;
    address_valid = true;
    resolved_at = now;
    out = a;
    return true;
}

void velmora_dispatcher::impl::forget_address() {
    std::lock_guard<std::mutex> lk(resolve_mu);
    if (!address_numeric) address_valid = false;
}

// Removes an ended event from the store and counts it, once.  Called with
// `mu` held.  With a spool the removal is not waited for: it rides on the
// next commit (or the housekeeping tick), and is tried again if it fails;
// the event is never read again meanwhile.
void velmora_dispatcher::impl::end_event(pending_event& e, counter outcome) {
    begin_write();
    queue->finish(e);
    add(outcome);
    sub(c_pending);
    end_write();
    wake_done();
    // What a kill may send again is bounded (about one event per worker):
    // a removal no commit has carried yet is committed before this worker
    // takes another event.  The worker joins the commit under way or the
    // next one (with the inserts queued for it); submit() never waits for a
    // removal.
    if (store && store->removals_pending() > 0) {
        mu.unlock();
        store->flush();
        mu.lock();
    }
}

void velmora_dispatcher::impl::attempt(std::unique_lock<std::mutex>& lk, pending_event& e, bool probe,
                                       std::string& reply, compressor& z) {
    begin_write();
    if (e.attempts > 0) add(c_retried);
    ++e.attempts;
    end_write();
    lk.unlock();

    exchange_outcome o;
    reply_verdict v;
    bool built = true;
    if (e.body.empty()) {
        // The same bytes post_event() would send.
        std::string payload;
        built = build_payload(e.properties, payload) && z.gzip(payload) > 0;
        if (built) {
            e.body = std::move(payload);
            e.properties.clear();
        }
    }
    if (built) {
        sockaddr_in to{};
        if (get_address(to, o)) {
            exchange_options xo;
            xo.address = &to;
            xo.cancel_fd = wake_fd;
            xo.reply = &reply;
            o = exchange(target(), step_limit, e.body.data(), static_cast<std::int32_t>(e.body.size()),
                         e.forward_ip_or_null(), e.tp, xo);
            if (o.failed == failed_step::connect) forget_address();
        }
        v = classify(o.result, o.failed == failed_step::none ? std::string_view(reply) : std::string_view());
    } else {
        // Cannot happen for an event that passed submit(); never retried.
        v.what = verdict::rejected;
    }
    lk.lock();
    if (probe) probe_out = false;

    if (o.failed == failed_step::cancelled) {
        begin_write();
        --e.attempts;
        queue->put_back(std::move(e));
        end_write();
        return;
    }
    if (v.what != verdict::retry) {
        if (failing) {
            failing = false;
            backoff.reset();
            auto waited = std::chrono::duration_cast<milliseconds>(steady::now() - failing_since);
            char line[160];
            std::snprintf(line, sizeof line,
                          "velmora_dispatcher: delivery recovered after %.1f s; %llu events waited\n",
                          static_cast<double>(waited.count()) / 1000.0,
                          static_cast<unsigned long long>(get(c_pending)));
            print(line);
            work_cv.notify_all();
            poll_cv.notify_all();
        }
        end_event(e, v.what == verdict::delivered ? c_delivered : c_rejected);
        return;
    }

    // Retried: the whole dispatcher waits for the next probe.
    auto now = steady::now();
    if (!failing || probe) {
        if (!failing) {
            failing = true;
            failing_since = now;
            print("velmora_dispatcher: delivery failing (" + failure_text(o, v) +
                  "); holding events and retrying with backoff\n");
        }
        milliseconds wait;
        if (v.retry_after.count() >= 0) {
            wait = std::min<milliseconds>(v.retry_after, opt.retry_max);
            backoff.next_ceiling();
        } else {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            wait = velmora_detail::backoff::jitter(backoff.next_ceiling(), unit(rng));
        }
        next_probe = now + wait;
    }
    begin_write();
    queue->put_back(std::move(e));
    end_write();
    work_cv.notify_all();
}

void velmora_dispatcher::impl::work() {
    std::string reply;
    compressor z;  // this worker's deflate state, kept between events
    std::unique_lock<std::mutex> lk(mu);
    while (!cancel) {
        bool probe = false;
        if (failing) {
            if (probe_out) {
                work_cv.wait(lk);
                continue;
            }
            if (steady::now() < next_probe) {
                work_cv.wait_until(lk, next_probe);
                continue;
            }
            probe = true;
        }
        pending_event e;
        if (!queue->take(e)) {
            if (stopping) break;
            // While events flow, one idle worker looks for them every
            // millisecond instead of waiting to be woken: submit() then needs
            // no wake-up, which costs the submitting thread more than the
            // rest of the call.  After 100 ms without events it sleeps too.
            if (!polling && steady::now() - last_taken < std::chrono::milliseconds(100)) {
                polling = true;
                poll_cv.wait_for(lk, std::chrono::milliseconds(1));
                polling = false;
                continue;
            }
            ++idle;
            work_cv.wait(lk);
            --idle;
            if (signalled > 0) --signalled;
            continue;
        }
        last_taken = steady::now();
        // More waiting than this worker takes: wake a sleeping one (from
        // here, not from submit()), and keep one polling.
        if ((queue->waiting() > 0 || !polling) && idle > signalled && !failing) {
            ++signalled;
            // Not under the lock: submit() may be waiting for it.
            lk.unlock();
            work_cv.notify_one();
            lk.lock();
        }
        if (e.submitted_ms < now_ms() - opt.max_age.count()) {
            end_event(e, c_expired);
            continue;
        }
        if (probe) probe_out = true;
        attempt(lk, e, probe, reply, z);
    }
    // Whoever leaves may be the one others wait on.
    work_cv.notify_all();
}

// Every 100 ms: the removals and attempt counts no insert carried are
// committed, and the WAL checkpointed when due (spool::flush()).
void velmora_dispatcher::impl::keep_house() {
    std::unique_lock<std::mutex> lk(mu);
    while (!cancel) {
        keep_cv.wait_for(lk, std::chrono::milliseconds(100));
        if (cancel) break;
        lk.unlock();
        store->flush();
        lk.lock();
    }
}

void velmora_dispatcher::impl::stop_threads() {
    {
        std::lock_guard<std::mutex> lk(mu);
        cancel = true;
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
    work_cv.notify_all();
    poll_cv.notify_all();
    keep_cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
}

std::unique_ptr<velmora_dispatcher> velmora_dispatcher_access::start(const endpoint& to,
                                                                    const velmora_dispatcher::options& opt) {
    auto refuse = [](const char* why) {
        report("Dispatch Error:%s\n", why);
        return std::unique_ptr<velmora_dispatcher>();
    };
    if (opt.workers < 1 || opt.workers > 1024) return refuse("workers must be from 1 to 1024");
    if (opt.queue_limit < 1 || opt.queue_bytes < 1) return refuse("queue_limit and queue_bytes must be 1 or more");
    if (opt.retry_first.count() < 1 || opt.retry_max < opt.retry_first)
        return refuse("retry_first must be 1 ms or more, and retry_max at least retry_first");
    if (opt.max_age.count() < 1) return refuse("max_age must be 1 ms or more");
    if (opt.shutdown_wait.count() < 0) return refuse("shutdown_wait must not be negative");

    auto d = std::make_unique<velmora_dispatcher::impl>(to, opt);
    if (!opt.spool_dir.empty()) {
        spool_settings s;
        s.dir = opt.spool_dir;
        s.power = opt.durability == velmora_dispatcher::power;
        s.max_bytes = opt.spool_bytes;
        std::string error;
        d->store = spool::open(s, error);
        if (!d->store) {
            spool_print(error);
            return nullptr;
        }
    }
    d->queue = std::make_unique<event_queue>(opt.queue_limit, opt.queue_bytes, d->store.get());
    // Each worker finds an event waiting when it comes back for one.
    d->queue->read_ahead(opt.workers);
    if (d->store) {
        // What a previous run left is pending, and goes first: it has the lowest ids.
        std::uint64_t expired = d->store->expire(now_ms() - opt.max_age.count()).size();
        d->add(c_expired, expired);
        d->add(c_recovered, d->store->recovered());
        d->add(c_pending, d->store->count());
    }
    d->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake_fd < 0) {
        char buf[128];
        report("Dispatch Error:%s\n", error_text(errno, buf, sizeof buf));
        return nullptr;
    }
    register_dispatcher(d.get());
    auto started = std::unique_ptr<velmora_dispatcher>(new velmora_dispatcher(std::move(d)));
    auto* p = started->impl_.get();
    unsigned threads = opt.workers + (p->store ? 1 : 0);
    for (unsigned i = 0; i < threads; ++i) {
        pthread_t t;
        int rc = start_thread(t, i < opt.workers ? run_worker : run_housekeeping, p);
        if (rc != 0) {
            char buf[128];
            report("Dispatch Error:%s\n", error_text(rc, buf, sizeof buf));
            started->shutdown(milliseconds(0));
            return nullptr;
        }
        std::lock_guard<std::mutex> lk(p->mu);
        p->threads.push_back(t);
    }
    return started;
}

velmora_dispatcher::velmora_dispatcher(std::unique_ptr<impl> p) noexcept : impl_(std::move(p)) {}

std::unique_ptr<velmora_dispatcher> velmora_dispatcher::start(const options& opt) {
    return velmora_dispatcher_access::start(collector, opt);
}

velmora_dispatcher::submit_result velmora_dispatcher::submit(velmora::property_map event,
                                                             const char* forward_ip, std::int32_t tp) {
    impl& d = *impl_;
    if (d.closed.load(std::memory_order_acquire)) {
        d.submitted_early.fetch_add(1, std::memory_order_relaxed);
        // A pre-forking server that started its dispatcher before fork():
        // the child's copy is stopped; say so once.
        if (d.forked.load(std::memory_order_relaxed) && !d.fork_said.exchange(true))
            spool_print("velmora_dispatcher: stopped in a forked child; start a new dispatcher in the child");
        return stopped;
    }
    if (!complete(event)) {
        d.submitted_early.fetch_add(1, std::memory_order_relaxed);
        d.refused_incomplete.fetch_add(1, std::memory_order_relaxed);
        return incomplete;
    }
    if (!d.opt.event_id_property.empty()) event.emplace(d.opt.event_id_property, random_id());

    pending_event e;
    e.submitted_ms = now_ms();
    e.tp = tp;
    e.has_forward_ip = forward_ip != nullptr;
    if (forward_ip != nullptr) e.forward_ip = forward_ip;

    if (d.store) {
        // The spool keeps the body exactly as it will be sent.  Each calling
        // thread keeps a deflate state (as the workers do): a fresh one per
        // call costs more than the rest of the call.
        thread_local compressor z;
        std::string payload;
        if (!build_payload(event, payload) || z.gzip(payload) <= 0) {
            d.submitted_early.fetch_add(1, std::memory_order_relaxed);
            d.refused_incomplete.fetch_add(1, std::memory_order_relaxed);
            return incomplete;
        }
        spool_record r;
        r.submitted_ms = e.submitted_ms;
        r.tp = tp;
        r.has_forward_ip = e.has_forward_ip;
        r.forward_ip = e.forward_ip;
        r.body = std::move(payload);
        if (d.store->insert(r) != spool_status::ok) {
            std::lock_guard<std::mutex> lk(d.mu);
            d.begin_write();
            d.add(c_submitted);
            d.add(c_refused_full);
            d.end_write();
            return full;
        }
        e.id = r.id;
        e.body = std::move(r.body);
        e.bytes = event_bytes({}, e.forward_ip, e.body);
    } else {
        e.properties = std::move(event);
        e.bytes = event_bytes(e.properties, e.forward_ip, e.body);
    }

    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        // With a spool the event is stored: it is accepted even if a shutdown
        // began meanwhile (the next run delivers it).
        d.begin_write();
        d.add(c_submitted);
        if (d.stopping && !d.store) {
            d.end_write();
            return stopped;
        }
        bool queued = d.queue->add(std::move(e));
        if (queued) {
            d.add(c_accepted);
            d.add(c_pending);
        } else {
            d.add(c_refused_full);
        }
        d.end_write();
        if (!queued) return full;
        // No wake-up while a worker polls; otherwise one per idle worker is
        // enough: a worker takes every waiting event before it waits again.
        if (!d.polling && d.idle > d.signalled && !d.failing) {
            ++d.signalled;
            wake = true;
        }
    }
    // Outside the lock, so that the woken worker does not wait for it.
    if (wake) d.work_cv.notify_one();
    return accepted;
}

bool velmora_dispatcher::flush(std::chrono::milliseconds limit) {
    impl& d = *impl_;
    if (d.forked.load()) return d.nothing_pending();
    auto deadline = steady::now() + limit;
    std::unique_lock<std::mutex> lk(d.mu);
    ++d.done_waiters;
    bool done = d.done_cv.wait_until(lk, deadline, [&] { return d.nothing_pending() || d.cancel; });
    --d.done_waiters;
    return done && d.nothing_pending();
}

velmora_dispatcher::counters velmora_dispatcher::stats() const noexcept {
    const impl& d = *impl_;
    counters out;
    std::uint64_t v[c_count];
    // A snapshot that adds up: retry while a writer is inside its update.
    for (;;) {
        std::uint64_t s1 = d.seq.load(std::memory_order_acquire);
        if ((s1 & 1) == 0) {
            for (std::size_t i = 0; i < c_count; ++i) v[i] = d.c[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (d.seq.load(std::memory_order_relaxed) == s1) break;
        }
        if (d.forked.load(std::memory_order_relaxed)) break;
        sched_yield();
    }
    out.submitted = d.submitted_early.load(std::memory_order_relaxed) + v[c_submitted];
    out.refused_incomplete = d.refused_incomplete.load(std::memory_order_relaxed);
    out.accepted = v[c_accepted];
    out.refused_full = v[c_refused_full];
    out.delivered = v[c_delivered];
    out.retried = v[c_retried];
    out.rejected = v[c_rejected];
    out.expired = v[c_expired];
    out.pending = v[c_pending];
    out.in_flight = v[c_in_flight];
    out.recovered = v[c_recovered];
    if (v[c_oldest_ms] != 0) {
        std::int64_t waited = now_ms() - static_cast<std::int64_t>(v[c_oldest_ms]);
        out.oldest_pending_wait = milliseconds(waited > 0 ? waited : 0);
    }
    if (d.store) {
        // Ended events whose removal is not committed yet are not counted.
        out.spooled = d.store->unended();
        out.spool_bytes = d.store->bytes();
        out.corrupt_moved_aside = d.store->corrupt_moved_aside();
    }
    return out;
}

void velmora_dispatcher::shutdown(std::chrono::milliseconds limit) {
    impl& d = *impl_;
    if (d.forked.load()) return;
    auto deadline = steady::now() + limit;
    {
        std::unique_lock<std::mutex> lk(d.mu);
        if (d.shut_down) return;
        d.shut_down = true;
        d.stopping = true;
        d.closed.store(true, std::memory_order_release);
        d.work_cv.notify_all();
        d.poll_cv.notify_all();
        ++d.done_waiters;
        d.done_cv.wait_until(lk, deadline, [&] { return d.nothing_pending(); });
        --d.done_waiters;
    }
    // At the deadline a checkpoint under way stops (the next open replays
    // the WAL), so the bound holds however slow the disk is.
    if (d.store && steady::now() >= deadline) d.store->interrupt();
    d.stop_threads();
    // The spool is closed (and its lock released) before shutdown returns:
    // the removals not yet committed are, unsynced; no checkpoint after the deadline.
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.store) {
        d.queue.reset(new event_queue(0, 0, nullptr));
        d.store->close(deadline);
        d.store.reset();
    }
}

velmora_dispatcher::~velmora_dispatcher() {
    if (!impl_) return;
    if (impl_->forked.load()) {
        // Its threads, and whoever waited on its condition variables, exist
        // only in the parent: nothing of it can be used or destroyed here.
        unregister_dispatcher(impl_.get());
        auto& r = dispatchers();
        std::lock_guard<std::mutex> lk(r.mu);
        r.abandoned.push_back(impl_.release());
        return;
    }
    shutdown(impl_->opt.shutdown_wait);
    unregister_dispatcher(impl_.get());
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}
