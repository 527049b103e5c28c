#include "dispatcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "collector_address.h"
#include "delivery/compress.h"
#include "delivery/diagnostic.h"
#include "delivery/exchange_machine.h"
#include "event_queue.h"
#include "exchange_loop.h"
#include "fork_guard.h"
#include "handshake_pacing.h"
#include "health.h"
#include "reporting/payload.h"
#include "resolver.h"
#include "retry.h"
#include "spool.h"
#include "spool_root.h"
#include "wake_board.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace velmora_detail;

// With spool_root: how long start() and each housekeeping tick spend
// moving the events of ended processes' spools into the own spool.
constexpr auto take_over_at_start = milliseconds(250);
constexpr auto take_over_per_tick = milliseconds(50);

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

// One diagnostic line (ending in a line feed): to the application's
// callback when it gave one (without the line feed), else standard error.
// A whole line, without its line feed, to the application's callback.
void call_diagnostics(const velmora_dispatcher::options& opt, std::string_view line) noexcept {
    try {
        opt.diagnostics(line);
    } catch (...) {
        // The application's callback failed; the line is lost, the dispatcher is not.
    }
}

void say_line(const velmora_dispatcher::options& opt, std::string line) noexcept {
    if (!opt.diagnostics) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    std::string_view whole(line);
    if (!whole.empty() && whole.back() == '\n') whole.remove_suffix(1);
    call_diagnostics(opt, whole);
}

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

// Counters whose snapshot must add up (accepted + recovered = delivered +
// rejected + expired + pending).  The workers' are written under the
// dispatcher's lock inside a sequence lock; submit()'s are added to without
// it, each before the event is handed over.  pending is what the others
// leave: stats() reads the workers' first and accepted after them, so that
// an event seen ended is seen accepted too, and pending never goes below 0.
enum counter : std::size_t {
    // Added to by submit(), without the lock.
    c_submitted,  // those that reached the queue (the rest count apart)
    c_accepted,
    c_refused_full,
    // The workers', under the lock and the sequence lock.
    c_delivered,
    c_retried,
    c_rejected,
    c_expired,
    c_in_flight,
    c_recovered,
    c_oldest_ms,  // born_ms (steady clock) of the oldest pending event, or no_oldest
    c_count
};
constexpr std::uint64_t no_oldest = std::uint64_t(1) << 63;

// Without a spool, submit() leaves the compression to the worker (a few
// microseconds on the caller instead of some thirty) while fewer events than
// this wait; past it, a backlog is building (an outage, a slow collector)
// and each event is queued compressed, in a third of the memory.
constexpr std::size_t compress_on_submit_past = 1024;

// A worker that takes this many events at once, with more waiting, wakes
// another for them; submit() wakes one when as many wait, even while a
// worker polls, so that the loops share a rate one of them cannot keep.
constexpr std::size_t hand_over_batch = 64;

// What an exchange came to, judged off the lock; settled under it together
// with the others that ended in the same run of the worker's loop.
struct ended_exchange {
    pending_event e;
    bool probe = false, cold = false;
    exchange_outcome o;
    reply_verdict v;
    bool transient = false;          // out of descriptors or ports: no attempt
    bool elsewhere = false;          // a connect failure with another address to try
    bool brought_no_ticket = false;  // a full handshake that left no ticket to resume with
};

}  // namespace

struct velmora_dispatcher::impl final : fork_party {
    impl(const endpoint& to, const options& o, std::size_t in_flight_limit)
        : host(to.host), port(to.port), opt(o), board(o.workers), health(o.retry_first, o.retry_max, in_flight_limit) {
        c[c_oldest_ms].store(no_oldest, std::memory_order_relaxed);
    }

    std::string host;
    std::uint16_t port;
    endpoint target() const { return {host.c_str(), port}; }
    options opt;

    // One event loop per worker thread, driving many exchanges at once.
    struct worker {
        worker(impl& d, std::size_t i, int cancel_fd) : owner(d), index(i), loop(cancel_fd) {}
        impl& owner;
        std::size_t index;     // its place on the wake board
        exchange_loop loop;
        bool idle = false;     // waiting with nothing in flight (under `mu`)
        compressor z;          // its deflate state, for the bodies submit() left uncompressed
        // The exchanges ended in its loop's last run, judged, to be settled
        // together under one hold of `mu` (its own thread only).
        std::vector<ended_exchange> ended;
    };

    std::mutex mu;
    std::condition_variable done_cv;  // flush and shutdown: nothing pending
    std::condition_variable keep_cv;  // the spool's housekeeping thread
    std::unique_ptr<spool> store;
    std::unique_ptr<spool_root> root;  // with spool_root: the ended processes' spools
    std::unique_ptr<event_queue> queue;
    std::vector<std::unique_ptr<worker>> workers;
    bool stopping = false;  // no new events
    bool cancel = false;    // give up on everything, now
    bool shut_down = false;
    // Which workers poll and which sleep, for submit() without the lock.
    wake_board board;
    steady::time_point last_taken{};
    unsigned done_waiters = 0;
    std::atomic<bool> closed{false};  // submit sees stopping without the lock
    std::atomic<bool> forked{false};  // this copy lives in a forked child
    std::atomic<bool> fork_said{false};  // the child's first submit said why it is stopped
    int wake_fd = -1;                 // readable once cancelled: ends every exchange under way
    std::vector<pthread_t> threads;

    // Delivery health: the window of exchanges in flight (slow start), and
    // while failing one probe at a time, a backoff apart.
    velmora_detail::health health;
    rejection_tally rejections;  // at most one line per rejecting status a minute
    std::size_t flying = 0;  // exchanges under way in all workers
    // TLS: the full handshakes of exchanges that find no ticket to resume with.
    handshake_pacing handshakes;
    std::mt19937_64 rng{std::random_device{}()};

    // The collector's addresses (resolver.h): a numeric host is read once;
    // a name is looked up on the resolver thread, at its TTL and when every
    // address has failed, while the workers go on with the addresses they have.
    resolver addresses{host, port};

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> c[c_count] = {};
    // Calls of submit() refused before the queue (stopped, incomplete).
    std::atomic<std::uint64_t> submitted_early{0};
    std::atomic<std::uint64_t> refused_incomplete{0};

    // submit()'s counters, without the lock.
    void count(counter k) noexcept { c[k].fetch_add(1, std::memory_order_release); }
    // Accepted and not ended: under `mu`, where the ended counts stand still.
    std::uint64_t pending() const noexcept {
        const std::uint64_t ended = get(c_delivered) + get(c_rejected) + get(c_expired);
        return c[c_accepted].load(std::memory_order_acquire) + get(c_recovered) - ended;
    }

    // The workers' counter updates, under `mu`.
    void begin_write() noexcept {
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void end_write() noexcept {
        std::int64_t oldest = 0;
        c[c_oldest_ms].store(queue->oldest_born_ms(oldest) ? static_cast<std::uint64_t>(oldest) : no_oldest,
                             std::memory_order_relaxed);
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

    bool nothing_pending() const noexcept { return pending() == 0; }
    // Nothing more can be delivered now and nothing would be lost by
    // stopping: delivery is failing and every pending event is in the spool.
    bool nothing_to_wait_for() const noexcept { return nothing_pending() || (store && health.failing()); }

    void wake_done() {
        if (done_waiters > 0 && nothing_to_wait_for()) done_cv.notify_all();
    }

    // Called with `mu` held.
    bool get_address(peer_address& out, exchange_outcome& o, bool& wait);
    // The first lookup has ended (a numeric address: from the start).
    bool address_known() const noexcept { return addresses.ready(); }
    bool address_failed(const peer_address& used);
    void resolve_loop();
    void work(worker& w);
    void launch(worker& w, pending_event&& e, bool probe, bool cold);
    void judge(worker& w, pending_event&& e, bool probe, bool cold, const exchange_outcome& o,
               std::string_view reply, const peer_address* used = nullptr);
    void settle(worker& w, std::vector<std::string>& said);
    void settle_one(ended_exchange& x, std::vector<std::string>& said);
    void keep_house();
    void take_over(steady::time_point deadline);
    void end_event(pending_event& e, counter outcome);
    void stop_threads();
    // Wake-ups: one sleeping worker (any thread, no lock), the workers
    // waiting with nothing in flight (under `mu`), every worker.
    void wake_sleeper() noexcept;
    void wake_one() noexcept;
    void wake_idle() noexcept;
    void wake_all() noexcept;

    // fork(): the loops held between two steps, then the lock, then the
    // resolver between two c-ares calls, so that the child finds them whole;
    // the child closes every descriptor it
    // inherited of this dispatcher (the parent's connections end with the
    // parent) and is stopped.  See fork_guard.h.
    void fork_prepare() noexcept override {
        for (auto& w : workers) w->loop.lock_for_fork();
        mu.lock();
        addresses.lock_for_fork();
    }
    void fork_parent() noexcept override {
        addresses.unlock_after_fork();
        mu.unlock();
        for (auto it = workers.rbegin(); it != workers.rend(); ++it) (*it)->loop.unlock_after_fork();
    }
    void fork_child() noexcept override {
        addresses.close_in_child();
        addresses.unlock_after_fork();
        for (auto& w : workers) w->loop.close_in_child();
        if (wake_fd >= 0) ::close(wake_fd);
        forked.store(true);
        closed.store(true);
        mu.unlock();
        for (auto it = workers.rbegin(); it != workers.rend(); ++it) (*it)->loop.unlock_after_fork();
    }

    // Diagnostics: a line (with its line feed) to options.diagnostics, or to
    // standard error.  Never called with `mu` held.
    void say(std::string line) noexcept { say_line(opt, std::move(line)); }
    // The forked child's line: no allocation and one write(), since another
    // thread of the parent may have held the allocator's or stdio's locks
    // at the fork.
    void say_forked() noexcept {
        static constexpr char line[] =
            "velmora_dispatcher: stopped in a forked child; start a new dispatcher in the child\n";
        if (opt.diagnostics) return call_diagnostics(opt, std::string_view(line, sizeof line - 2));
        ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
        (void)ignored;
    }
    // The spool may print under `mu`: with a callback, its lines wait here
    // and are handed over by deliver_lines(), from a thread that holds no lock.
    std::mutex lines_mu;
    std::vector<std::string> lines;
    std::atomic<bool> lines_waiting{false};
    void defer(std::string line) {
        std::lock_guard<std::mutex> g(lines_mu);
        lines.push_back(std::move(line));
        lines_waiting.store(true, std::memory_order_release);
    }
    void deliver_lines() noexcept {
        if (!lines_waiting.load(std::memory_order_acquire)) return;
        std::vector<std::string> out;
        {
            std::lock_guard<std::mutex> g(lines_mu);
            out.swap(lines);
            lines_waiting.store(false, std::memory_order_relaxed);
        }
        // Only deferred when there is a callback.
        for (const auto& l : out) call_diagnostics(opt, l);
    }
};

namespace {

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
    auto* w = static_cast<velmora_dispatcher::impl::worker*>(p);
    w->owner.work(*w);
    return nullptr;
}
extern "C" void* run_resolver(void* p) {
    static_cast<velmora_dispatcher::impl*>(p)->resolve_loop();
    return nullptr;
}
extern "C" void* run_housekeeping(void* p) {
    static_cast<velmora_dispatcher::impl*>(p)->keep_house();
    return nullptr;
}

// Exchanges in flight at most: the option, and never more than a quarter
// of the descriptors the process may open, so the application keeps its own.
std::size_t in_flight_limit(std::size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        wanted = std::min<std::size_t>(wanted, std::max<rlim_t>(rl.rlim_cur / 4, 1));
    return wanted;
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

// "404 Not Found": the phrase from the standard's table, never the collector's.
std::string status_text(int status) {
    std::string text = std::to_string(status);
    if (*reason_phrase(status) != '\0') text = text + " " + reason_phrase(status);
    return text;
}

std::string recovered_line(milliseconds waited, std::uint64_t pending) {
    char line[160];
    std::snprintf(line, sizeof line, "velmora_dispatcher: delivery recovered after %.1f s; %llu events waited\n",
                  static_cast<double>(waited.count()) / 1000.0, static_cast<unsigned long long>(pending));
    return line;
}

std::string rejected_line(int status, std::uint64_t count) {
    return "velmora_dispatcher: the collector answers " + status_text(status) + ": " + std::to_string(count) +
           (count == 1 ? " event" : " events") + " rejected, not sent again\n";
}

}  // namespace

// The address to connect to, without waiting for a lookup.  False with
// `wait` set while the first lookup of a name is under way (the resolver
// wakes the workers once it ends), or with `o` filled when no lookup has
// given an address.
bool velmora_dispatcher::impl::get_address(peer_address& out, exchange_outcome& o, bool& wait) {
    resolver::pick p = addresses.choose(out, o);
    wait = p == resolver::pick::waiting;
    return p == resolver::pick::address;
}

// A connect to `used` failed: true when the event can go to another address now.
bool velmora_dispatcher::impl::address_failed(const peer_address& used) {
    return addresses.connect_failed(used, steady::now());
}

// The resolver thread (names only): lookups off the workers' path, so that
// a slow resolver never holds up the exchanges in flight.  Once the first
// has ended, the workers waiting for it are woken.
void velmora_dispatcher::impl::resolve_loop() {
    addresses.run([this] { wake_all(); });
}

// A worker that could take the event just handed over, woken unless one
// will look at the queue within a millisecond anyway and it keeps up (fewer
// than a batch wait).  Without the lock: the event is in the queue already
// (see wake_board.h).
void velmora_dispatcher::impl::wake_sleeper() noexcept {
    if (board.polled() && queue->waiting_now() < hand_over_batch) return;
    wake_one();
}

// One of the sleepers, if any.
void velmora_dispatcher::impl::wake_one() noexcept {
    const std::ptrdiff_t w = board.take_sleeper();
    if (w >= 0) workers[static_cast<std::size_t>(w)]->loop.wake();
}

void velmora_dispatcher::impl::wake_idle() noexcept {
    for (auto& w : workers)
        if (w->idle) w->loop.wake();
}

void velmora_dispatcher::impl::wake_all() noexcept {
    for (auto& w : workers) w->loop.wake();
}

// Removes an ended event from the store and counts it, once.  Called with
// `mu` held.  With a spool the removal is not waited for: it rides on the
// next commit (or the housekeeping tick), and is tried again if it fails;
// the event is never read again meanwhile.
void velmora_dispatcher::impl::end_event(pending_event& e, counter outcome) {
    begin_write();
    queue->finish(e);
    add(outcome);
    end_write();
    wake_done();
}

// Starts the exchange of one taken event on `w`'s loop; called without `mu`.
void velmora_dispatcher::impl::launch(worker& w, pending_event&& e, bool probe, bool cold) {
    exchange_outcome o;
    peer_address to;
    bool wait = false;
    bool have;
    {
        std::lock_guard<std::mutex> lk(mu);
        have = get_address(to, o, wait);
    }
    if (!have) {
        if (wait) o.failed = failed_step::cancelled;  // not an attempt: back in the queue
        judge(w, std::move(e), probe, cold, o, {});
        return;
    }
    // The same bytes post_event() would send: compressed here unless submit() did.
    if (!e.compressed) {
        if (w.z.gzip(e.body) <= 0) {
            // Cannot happen for an event that passed submit(); never retried.
            o.failed = failed_step::invalid;
            judge(w, std::move(e), probe, cold, o, {});
            return;
        }
        e.compressed = true;
    }
    auto m = std::make_unique<exchange_machine>(target(), to.get(), to.length, step_limit, e.body.data(),
                                                static_cast<std::int32_t>(e.body.size()),
                                                e.forward_ip_or_null(), e.tp);
    // A status line in pieces (a proxy, a lossy link) is read whole.
    m->read_whole_status_line();
    m->use_tls({opt.tls_system_groups, opt.tls_resume_without_key_exchange});
    // The event rides with its exchange; the completion hands it back.
    auto held = std::make_shared<pending_event>(std::move(e));
    w.loop.add(std::move(m), [this, &w, held, probe, cold, to](exchange_machine& done) {
        judge(w, std::move(*held), probe, cold, done.outcome(), done.reply(), &to);
        // Back to work() once the completions of this wait have run: it
        // settles them, a place in the window is free, the health may have changed.
        w.loop.return_after_completions();
    });
}

// What an exchange came to, read off the lock (the reply's bytes live only
// as long as the exchange); `w` settles it with the others of its run.
void velmora_dispatcher::impl::judge(worker& w, pending_event&& e, bool probe, bool cold,
                                     const exchange_outcome& o, std::string_view reply, const peer_address* used) {
    ended_exchange x;
    x.e = std::move(e);
    x.probe = probe;
    x.cold = cold;
    x.o = o;
    if (o.failed == failed_step::invalid) {
        x.v.what = verdict::rejected;
    } else {
        x.v = classify(o.result, o.failed == failed_step::none ? reply : std::string_view());
    }
    x.transient = is_transient(o);
    // A connect failure with another address to try: the event goes there,
    // without an attempt and without counting against the collector's health
    // (not for this host's own shortage of descriptors or ports).
    x.elsewhere = o.failed == failed_step::connect && !x.transient && used && address_failed(*used);
    if (o.failed == failed_step::none && used) addresses.connect_succeeded(*used);
    x.brought_no_ticket = cold && o.failed == failed_step::none && resumable_exchanges(target()) == 0;
    w.ended.push_back(std::move(x));
}

// The exchanges `w` judged since the last call, counted and their events
// ended or put back, under one hold of `mu`; the lines to say (without the
// lock) are appended to `said`.
void velmora_dispatcher::impl::settle(worker& w, std::vector<std::string>& said) {
    for (auto& x : w.ended) settle_one(x, said);
    w.ended.clear();
}

void velmora_dispatcher::impl::settle_one(ended_exchange& x, std::vector<std::string>& said) {
    pending_event& e = x.e;
    const bool probe = x.probe;
    const exchange_outcome& o = x.o;
    const reply_verdict& v = x.v;
    --flying;
    // A connect refused at one address and moved to the next is no failed
    // handshake: the cap stays.
    if (x.cold)
        handshakes.ended_cold(x.elsewhere ? failed_step::cancelled : o.failed, x.brought_no_ticket, health.limit());

    if (o.failed == failed_step::cancelled || x.elsewhere) {
        // Shut down, waiting for the first lookup, or moving to another
        // address: not an attempt.
        health.abandoned(probe);
        begin_write();
        --e.attempts;
        if (cancel) {
            // Nothing runs after this: the event stays pending (in the
            // spool, for the next run), and need not be sorted back in.
            queue->abandon(e);
        } else {
            queue->put_back(std::move(e));
        }
        end_write();
        return;
    }
    if ((v.what == verdict::delivered || v.what == verdict::rejected) && !x.transient) {
        if (health.succeeded(probe) == health::change::recovered) {
            auto waited = std::chrono::duration_cast<milliseconds>(steady::now() - health.failing_since());
            said.push_back(recovered_line(waited, pending()));
            wake_all();
        }
        if (v.what == verdict::rejected) {
            if (std::uint64_t n = rejections.note(v.status, steady::now()))
                said.push_back(rejected_line(v.status, n));
        }
        end_event(e, v.what == verdict::delivered ? c_delivered : c_rejected);
        return;
    }

    // Retried: a lone failure at once, an outage (or a held status) after a
    // backoff; out of descriptors or ports, the event is back without an
    // attempt and new exchanges back off.
    auto now = steady::now();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (x.transient) {
        --e.attempts;
        if (health.out_of_resources(probe, now, unit(rng)) == health::change::short_of_resources)
            said.push_back("velmora_dispatcher: out of descriptors or local ports (" + failure_text(o, v) +
                            "); new exchanges back off\n");
    } else {
        auto retry_after = std::chrono::duration_cast<milliseconds>(v.retry_after);
        if (health.failed(probe, now, retry_after, unit(rng), v.what == verdict::held) == health::change::failing) {
            said.push_back(v.what == verdict::held
                                ? "velmora_dispatcher: the collector answers " + status_text(v.status) +
                                      ": events are held and retried with backoff\n"
                                : "velmora_dispatcher: delivery failing (" + failure_text(o, v) +
                                      "); holding events and retrying with backoff\n");
            wake_done();
        }
    }
    begin_write();
    queue->put_back(std::move(e));
    end_write();
    wake_idle();
}

void velmora_dispatcher::impl::work(worker& w) {
    std::vector<std::tuple<pending_event, bool, bool>> batch;
    std::vector<std::string> to_say;
    std::unique_lock<std::mutex> lk(mu);
    // Polling: this worker looks at the queue within a millisecond without
    // being woken (at work between waits, or in a wait that short).
    // Asleep: submit() wakes it for a new event.  See wake_board.h.
    auto look_soon = [&](bool on) { board.set_polling(w.index, on); };
    auto sleep_on = [&](bool on) { board.set_asleep(w.index, on); };
    // The exchanges that ended since, settled at once; their lines said without the lock.
    auto settle_ended = [&] {
        if (w.ended.empty()) return;
        settle(w, to_say);
        if (to_say.empty()) return;
        lk.unlock();
        for (auto& l : to_say) say(std::move(l));
        to_say.clear();
        lk.lock();
    };
    while (!cancel) {
        look_soon(true);
        // What a kill may send again is bounded by what is in flight: the
        // removals of the events this worker's exchanges ended are committed
        // before it takes more (one commit for all that ended since, joined
        // with the inserts queued for it); submit() never waits for a removal.
        if (store && store->removals_pending() > 0) {
            lk.unlock();
            store->flush();
            lk.lock();
            if (cancel) break;
        }
        // Take as many events as the health policy lets fly.
        auto now = steady::now();
        // Nothing to connect to before the first lookup of a name has ended
        // (the resolver wakes the workers then).
        const std::size_t allowed = address_known() ? health.allowed(now) : 0;
        std::size_t resumable = handshakes.on() ? resumable_exchanges(target()) : SIZE_MAX;
        while (flying < allowed) {
            bool cold = false;
            if (resumable != SIZE_MAX) {
                if (resumable > 0) {
                    --resumable;
                } else if (handshakes.may_start_cold(queue->waiting(), flying)) {
                    cold = true;
                } else {
                    break;  // the handshakes under way bring tickets
                }
            }
            pending_event e;
            if (!queue->take(e)) break;
            last_taken = now;
            // Its age on the steady clock: a step of the system clock expires nothing.
            if (e.born_ms < steady_ms() - opt.max_age.count()) {
                end_event(e, c_expired);
                continue;
            }
            const bool probe = health.start();
            ++flying;
            if (cold) handshakes.started_cold();
            begin_write();
            if (e.attempts > 0) add(c_retried);
            ++e.attempts;
            end_write();
            batch.emplace_back(std::move(e), probe, cold);
            // Another worker for the rest, so the loops share the load.
            if (batch.size() >= hand_over_batch && queue->waiting() > 0) wake_one();
        }
        if (!batch.empty()) {
            lk.unlock();
            for (auto& [e, probe, cold] : batch) launch(w, std::move(e), probe, cold);
            batch.clear();
            deliver_lines();
            lk.lock();
            // Those that could not start (no address yet) are back in the queue.
            settle_ended();
            if (cancel) break;
        }

        // Wait: for completions when exchanges are under way, else for an
        // event, a probe time or the stop.  While events flow, one worker's
        // wait ends every millisecond, so that submit() needs no wake-up.
        const bool flowing = steady::now() - last_taken < std::chrono::milliseconds(100);
        // (An event submitted now would be the one waiting when none is.)
        const bool room = address_known() && flying < health.allowed(steady::now()) &&
                          (handshakes.may_start_cold(std::max<std::size_t>(queue->waiting(), 1), flying) ||
                           resumable_exchanges(target()) > 0);
        steady::time_point probe_time = steady::time_point::max();
        if (health.backing_off() && health.allowed(health.next_probe()) > 0) probe_time = health.next_probe();
        bool poll = flowing && room && queue->waiting() == 0;
        if (queue->waiting() > 0 && room) continue;  // submitted while this worker launched
        const bool idle = w.loop.in_flight() == 0;
        if (idle && stopping && queue->waiting() == 0 && queue->in_flight() == 0) break;
        // One idle worker polls; the others sleep until woken.
        if (idle && poll && !board.only_poller(w.index)) poll = false;
        steady::time_point until = probe_time;
        if (poll) until = std::min(until, steady::now() + std::chrono::milliseconds(1));
        // A worker that could take an event and will not look within a
        // millisecond says so before it looks at the queue once more: an
        // event offered meanwhile is seen here, or its submit() sees this
        // worker asleep and wakes it.  Without room nothing wakes it for an
        // event: a completion, the probe's time or a recovery does.
        const bool wakeable = room && !poll;
        if (wakeable) sleep_on(true);
        look_soon(poll);
        if (wakeable && queue->waiting() > 0) {
            sleep_on(false);
            continue;
        }
        w.idle = idle;
        lk.unlock();
        w.loop.run(until);
        lk.lock();
        w.idle = false;
        sleep_on(false);
        settle_ended();
    }
    look_soon(false);
    sleep_on(false);
    // Whatever is still under way ends cancelled, and its events go back.
    lk.unlock();
    w.loop.cancel_all();
    lk.lock();
    settle_ended();
    // Whoever leaves may be the one others wait on.
    wake_idle();
}

// Every 100 ms: the database is checked (a spool removed while in use is
// made again, its events carried over: spool::verify()), the removals and
// attempt counts the workers' flushes left are committed, and the WAL
// checkpointed when due (spool::flush(); never on a submitting thread); with
// a spool root, the spools of ended processes are taken over.
void velmora_dispatcher::impl::keep_house() {
    std::unique_lock<std::mutex> lk(mu);
    while (!cancel) {
        keep_cv.wait_for(lk, std::chrono::milliseconds(100));
        if (cancel) break;
        // Not while shutting down: what it would take over would wait for the deadline.
        const bool take = root && !stopping;
        lk.unlock();
        store->verify();
        if (take) take_over(steady::now() + take_over_per_tick);
        store->flush();
        deliver_lines();
        lk.lock();
    }
}

// The events of ended processes' spools, moved into the own spool, join
// the queue as submitted ones do, counted as recovered.
void velmora_dispatcher::impl::take_over(steady::time_point deadline) {
    root->drain(*store, [this](std::vector<spool_record>& moved) {
        // Another process's events: as old as the system clock says now,
        // one stored in the future counts from now.
        const std::int64_t wall_now = wall_ms(), steady_now = steady_ms();
        std::lock_guard<std::mutex> lk(mu);
        begin_write();
        for (auto& r : moved) {
            const std::int64_t born = born_at(r.submitted_ms, wall_now, steady_now);
            queue->add(stored_event(std::move(r), born));
        }
        // Pending follows: it is what was accepted or recovered and has not ended.
        add(c_recovered, moved.size());
        end_write();
        if (!health.failing()) wake_all();
    }, deadline);
}

void velmora_dispatcher::impl::stop_threads() {
    {
        std::lock_guard<std::mutex> lk(mu);
        cancel = true;
    }
    addresses.cancel();
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
    keep_cv.notify_all();
    wake_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
}

std::unique_ptr<velmora_dispatcher> velmora_dispatcher_access::start(const endpoint& to,
                                                                    const velmora_dispatcher::options& opt) {
    auto refuse = [&opt](const char* why) {
        say_line(opt, format_line("Dispatch Error:%s\n", why));
        return std::unique_ptr<velmora_dispatcher>();
    };
    if (opt.workers < 1 || opt.workers > 1024) return refuse("workers must be from 1 to 1024");
    if (opt.queue_limit < 1 || opt.queue_bytes < 1) return refuse("queue_limit and queue_bytes must be 1 or more");
    if (opt.retry_first.count() < 1 || opt.retry_max < opt.retry_first)
        return refuse("retry_first must be 1 ms or more, and retry_max at least retry_first");
    if (opt.max_age.count() < 1) return refuse("max_age must be 1 ms or more");
    if (opt.shutdown_wait.count() < 0) return refuse("shutdown_wait must not be negative");
    if (opt.max_in_flight < 1) return refuse("max_in_flight must be 1 or more");
    if (!opt.spool_dir.empty() && !opt.spool_root.empty())
        return refuse("spool_dir and spool_root are both set; set one");

    auto d = std::make_unique<velmora_dispatcher::impl>(to, opt, in_flight_limit(opt.max_in_flight));
    if (!opt.spool_dir.empty() || !opt.spool_root.empty()) {
        spool_settings s;
        s.dir = opt.spool_dir;
        s.power = opt.durability == velmora_dispatcher::power;
        s.max_bytes = opt.spool_bytes;
        if (opt.diagnostics) {
            auto* owner = d.get();
            s.diagnostics = [owner](std::string line) { owner->defer(std::move(line)); };
        }
        std::string error;
        if (opt.spool_root.empty()) {
            d->store = spool::open(s, error);
        } else {
            d->root = spool_root::open(opt.spool_root, s, d->store, error);
        }
        if (!d->store) {
            say_line(opt, error + "\n");
            return nullptr;
        }
    }
    d->queue = std::make_unique<event_queue>(opt.queue_limit, opt.queue_bytes, d->store.get());
    // With a spool, the window read from it covers every exchange allowed in flight.
    d->queue->read_ahead(d->health.limit());
    if (d->store) {
        // What a previous run left is pending, and goes first: it has the lowest ids.
        // Across restarts, by the stored system time; one in the future is never expired.
        std::uint64_t expired = d->store->expire(wall_ms() - opt.max_age.count()).size();
        d->add(c_expired, expired);
        d->add(c_recovered, d->store->recovered());
        if (d->root) d->take_over(steady::now() + take_over_at_start);
    }
    d->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake_fd < 0) {
        char buf[128];
        say_line(opt, format_line("Dispatch Error:%s\n", error_text(errno, buf, sizeof buf)));
        return nullptr;
    }
    try {
        for (unsigned i = 0; i < opt.workers; ++i)
            d->workers.push_back(std::make_unique<velmora_dispatcher::impl::worker>(*d, i, d->wake_fd));
    } catch (const std::system_error& e) {
        char buf[128];
        say_line(opt, format_line("Dispatch Error:%s\n", error_text(e.code().value(), buf, sizeof buf)));
        ::close(d->wake_fd);
        return nullptr;
    }
    // A numeric address is read once (by the resolver's constructor); a name
    // is looked up on a thread of its own, through a c-ares channel made now.
    if (!d->addresses.numeric()) {
        std::string error;
        if (!d->addresses.open(error)) {
            say_line(opt, format_line("Dispatch Error:%s\n", error.c_str()));
            ::close(d->wake_fd);
            return nullptr;
        }
    }
    fork_guard_join(d.get());
    auto started = std::unique_ptr<velmora_dispatcher>(new velmora_dispatcher(std::move(d)));
    auto* p = started->impl_.get();
    const unsigned threads = opt.workers + (p->store ? 1 : 0) + (p->addresses.numeric() ? 0 : 1);
    for (unsigned i = 0; i < threads; ++i) {
        pthread_t t;
        int rc = i < opt.workers          ? start_thread(t, run_worker, p->workers[i].get())
                 : p->store && i == opt.workers ? start_thread(t, run_housekeeping, p)
                                                : start_thread(t, run_resolver, p);
        if (rc != 0) {
            char buf[128];
            say_line(opt, format_line("Dispatch Error:%s\n", error_text(rc, buf, sizeof buf)));
            started->shutdown(milliseconds(0));
            return nullptr;
        }
        std::lock_guard<std::mutex> lk(p->mu);
        p->threads.push_back(t);
    }
    return started;
}

void velmora_dispatcher_access::say(const velmora_dispatcher::options& opt, std::string line) noexcept {
    say_line(opt, std::move(line));
}

velmora_dispatcher::velmora_dispatcher(std::unique_ptr<impl> p) noexcept : impl_(std::move(p)) {}

std::unique_ptr<velmora_dispatcher> velmora_dispatcher::start(const options& opt) {
    if (opt.collector.empty()) return velmora_dispatcher_access::start(collector, opt);
    // options.collector in place of the built-in endpoint; the impl keeps its own copy of the host.
    collector_address to;
    std::string why;
    if (!parse_collector_address(opt.collector, default_collector_port(), to, why)) {
        velmora_dispatcher_access::say(opt, "Dispatch Error:" + why + "\n");
        return nullptr;
    }
    return velmora_dispatcher_access::start(endpoint{to.host.c_str(), to.port}, opt);
}

velmora_dispatcher::submit_result velmora_dispatcher::submit(velmora::property_map event,
                                                             const char* forward_ip, std::int32_t tp) {
    impl& d = *impl_;
    if (d.closed.load(std::memory_order_acquire)) {
        d.submitted_early.fetch_add(1, std::memory_order_relaxed);
        // A pre-forking server that started its dispatcher before fork():
        // the child's copy is stopped; say so once.
        if (d.forked.load(std::memory_order_relaxed) && !d.fork_said.exchange(true))
            d.say_forked();
        return stopped;
    }
    if (!complete(event)) {
        d.submitted_early.fetch_add(1, std::memory_order_relaxed);
        d.refused_incomplete.fetch_add(1, std::memory_order_relaxed);
        return incomplete;
    }
    if (!d.opt.event_id_property.empty()) event.emplace(d.opt.event_id_property, random_id());

    // The body as it will be sent is built here, so that the queue (and the
    // spool) hold it rather than the map: compressed with a spool, and in
    // memory once a backlog builds (else the worker compresses it).  Each
    // calling thread keeps a deflate state (as the workers do): a fresh one
    // per call costs more than the rest of the call.
    std::string payload;
    if (!build_payload(event, payload)) {
        d.submitted_early.fetch_add(1, std::memory_order_relaxed);
        d.refused_incomplete.fetch_add(1, std::memory_order_relaxed);
        return incomplete;
    }
    const bool compress = d.store || d.queue->waiting_now() >= compress_on_submit_past;
    if (compress) {
        thread_local compressor z;
        if (z.gzip(payload) <= 0) {
            d.submitted_early.fetch_add(1, std::memory_order_relaxed);
            d.refused_incomplete.fetch_add(1, std::memory_order_relaxed);
            return incomplete;
        }
    }
    // The queue keeps an exact copy: the compressor leaves room for the
    // uncompressed payload (and shrink_to_fit() would hide a failed allocation).
    if (payload.capacity() > payload.size() + payload.size() / 8) payload = std::string(payload);

    auto offered = std::make_unique<offered_event>();
    pending_event& e = offered->e;
    e.submitted_ms = wall_ms();
    e.born_ms = steady_ms();
    e.tp = tp;
    e.has_forward_ip = forward_ip != nullptr;
    if (forward_ip != nullptr) e.forward_ip = forward_ip;

    if (!d.store) {
        // Without the lock: room is reserved within the bounds, the event is
        // counted, then handed to the workers (so that a worker that ends it
        // finds it counted), and a sleeping worker woken when none looks soon.
        e.body = std::move(payload);
        e.compressed = compress;
        e.bytes = event_bytes(e.forward_ip, e.body);
        d.count(c_submitted);
        if (!d.queue->reserve(e.bytes)) {
            d.count(c_refused_full);
            return full;
        }
        d.count(c_accepted);
        d.queue->offer(std::move(offered));
        d.wake_sleeper();
        return accepted;
    }

    spool_record r;
    r.submitted_ms = e.submitted_ms;
    r.tp = tp;
    r.has_forward_ip = e.has_forward_ip;
    r.forward_ip = e.forward_ip;
    r.body = std::move(payload);
    d.count(c_submitted);
    if (d.store->insert(r) != spool_status::ok) {
        d.count(c_refused_full);
        return full;
    }
    e.id = r.id;
    e.body = std::move(r.body);
    e.bytes = event_bytes(e.forward_ip, e.body);
    // Stored: it is accepted even if a shutdown began meanwhile (the next
    // run delivers it).  The window is the workers', under the lock.
    d.count(c_accepted);
    {
        std::lock_guard<std::mutex> lk(d.mu);
        d.begin_write();
        d.queue->add(std::move(e));
        d.end_write();
    }
    d.wake_sleeper();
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
    // The workers' counters, a snapshot that adds up: retry while a writer
    // is inside its update.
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
    // Then submit()'s, each after what counts after it: an event seen ended
    // is seen accepted, one seen accepted is seen submitted.
    out.accepted = d.c[c_accepted].load(std::memory_order_acquire);
    out.refused_full = d.c[c_refused_full].load(std::memory_order_acquire);
    out.submitted = d.c[c_submitted].load(std::memory_order_acquire) +
                    d.submitted_early.load(std::memory_order_relaxed);
    out.refused_incomplete = d.refused_incomplete.load(std::memory_order_relaxed);
    out.delivered = v[c_delivered];
    out.retried = v[c_retried];
    out.rejected = v[c_rejected];
    out.expired = v[c_expired];
    out.pending = out.accepted + v[c_recovered] - out.delivered - out.rejected - out.expired;
    out.in_flight = v[c_in_flight];
    out.recovered = v[c_recovered];
    // Events offered and not yet taken into the queue count too.
    std::int64_t offered = 0;
    if (d.queue->offered_since(offered) && static_cast<std::uint64_t>(offered) < v[c_oldest_ms])
        v[c_oldest_ms] = static_cast<std::uint64_t>(offered);
    if (v[c_oldest_ms] != no_oldest) {
        std::int64_t waited = steady_ms() - static_cast<std::int64_t>(v[c_oldest_ms]);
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
        d.wake_all();
        ++d.done_waiters;
        d.done_cv.wait_until(lk, deadline, [&] { return d.nothing_to_wait_for(); });
        --d.done_waiters;
    }
    // At the deadline a checkpoint under way stops (the next open replays
    // the WAL), so the bound holds however slow the disk is.
    if (d.store && steady::now() >= deadline) d.store->interrupt();
    d.stop_threads();
    d.deliver_lines();
    // In memory only, what is still pending is lost with the dispatcher: say how much.
    if (!d.store) {
        const std::uint64_t left = d.pending();
        if (left > 0)
            d.say("velmora_dispatcher: shutdown left " + std::to_string(left) + (left == 1 ? " event" : " events") +
                  " undelivered (memory only)\n");
    }
    // The spool is closed (and its lock released) before shutdown returns:
    // the removals not yet committed are, unsynced; no checkpoint after the deadline.
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.store) {
        d.queue.reset(new event_queue(0, 0, nullptr));
        if (d.root) {
            // An adopted spool keeps what it still holds, for the next taker;
            // the own one goes when nothing is left in it.
            d.root->close(deadline);
            d.store->close_and_remove(deadline);
        } else {
            d.store->close(deadline);
        }
        d.store.reset();
    }
}

velmora_dispatcher::~velmora_dispatcher() {
    if (!impl_) return;
    if (impl_->forked.load()) {
        // Its threads, and whoever waited on its condition variables, exist
        // only in the parent: nothing of it can be used or destroyed here
        // (the fork guard's abandoned list keeps it).
        (void)impl_.release();
        return;
    }
    shutdown(impl_->opt.shutdown_wait);
    fork_guard_leave(impl_.get());
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}
