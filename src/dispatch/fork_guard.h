// fork() and the live dispatchers.
//
// Every live dispatcher is registered here as a fork_party, so that the fork
// handlers (installed once, with the first registration) find each one in
// a known state:
//  - prepare: each party takes the locks that leave its state whole and no
//    library thread inside another library's critical section (the loops'
//    locks, so no worker is inside OpenSSL; the dispatcher's lock), then the
//    spool's fork guard is taken last, so that no library thread is inside
//    SQLite;
//  - parent: everything is let go, in the reverse order;
//  - child: the only thread left runs each party's fork_child(), which
//    marks it stopped, closes the descriptors it inherited (sockets, epoll
//    instances, eventfds: the parent's connections end with the parent) and
//    lets its locks go.  It frees nothing: another thread of the parent may
//    have been using that memory, and the child never uses that dispatcher
//    again.  The party then moves to the abandoned list: a later fork of the
//    child leaves it alone (its descriptors are closed, their numbers may be
//    reused), and its destructor in the child leaves the memory here.
//
// The registry is made on first use and never destroyed: a dispatcher in the
// application's static storage may be made before this file's statics and
// destroyed after them.
#ifndef VELMORA_DISPATCH_FORK_GUARD_H
#define VELMORA_DISPATCH_FORK_GUARD_H

namespace velmora_detail {

class fork_party {
public:
    virtual void fork_prepare() noexcept = 0;
    virtual void fork_parent() noexcept = 0;
    virtual void fork_child() noexcept = 0;

protected:
    ~fork_party() = default;
};

// A new live party (its descriptors open, its threads about to start).
void fork_guard_join(fork_party* p);
// Its owner destroys it: no more fork handling.  A party inherited across a
// fork is not live: it was stopped by fork_child(), and its owner in the
// child must neither use nor free it (it stays in the abandoned list).
void fork_guard_leave(fork_party* p) noexcept;
}  // namespace velmora_detail

#endif
