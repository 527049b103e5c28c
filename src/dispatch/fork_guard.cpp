#include "fork_guard.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "spool.h"

namespace velmora_detail {

namespace {

struct registry {
    std::mutex mu;
    std::vector<fork_party*> live;
    // Inherited across a fork: their threads, and any waiter on their
    // condition variables, exist only in the parent.
    std::vector<fork_party*> abandoned;
};

registry& parties() {
    static registry* r = new registry;
    return *r;
}

extern "C" void before_fork() {
    parties().mu.lock();
    for (auto* p : parties().live) p->fork_prepare();
    // Last: a thread inside SQLite never waits for a dispatcher's lock.
    spool_before_fork();
}

extern "C" void after_fork_parent() {
    spool_after_fork_parent();
    auto& live = parties().live;
    for (auto it = live.rbegin(); it != live.rend(); ++it) (*it)->fork_parent();
    parties().mu.unlock();
}

extern "C" void after_fork_child() {
    spool_after_fork_child();
    registry& r = parties();
    for (auto* p : r.live) p->fork_child();
    // Within the capacity join() reserved: no allocation here.
    r.abandoned.insert(r.abandoned.end(), r.live.begin(), r.live.end());
    r.live.clear();
    r.mu.unlock();
}

}  // namespace

void fork_guard_join(fork_party* p) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    registry& r = parties();
    std::lock_guard<std::mutex> lk(r.mu);
    r.abandoned.reserve(r.abandoned.size() + r.live.size() + 1);
    r.live.push_back(p);
}

void fork_guard_leave(fork_party* p) noexcept {
    registry& r = parties();
    std::lock_guard<std::mutex> lk(r.mu);
    r.live.erase(std::remove(r.live.begin(), r.live.end(), p), r.live.end());
}

}  // namespace velmora_detail
