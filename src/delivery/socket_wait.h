// The one way the delivery code waits on a socket: poll with a steady
// deadline, shared by the plain exchange and the TLS one.
#ifndef VELMORA_SOCKET_WAIT_H
#define VELMORA_SOCKET_WAIT_H

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace velmora_detail {

using steady = std::chrono::steady_clock;

// Waits until `fd` has one of `events` or `deadline` passes, resuming after
// signals with the time that is left; also gives up once `cancel_fd` (when
// not -1) is readable.  Returns 0 when ready, else the error number
// (ETIMEDOUT when the deadline passed, ECANCELED when cancelled).
inline int wait_until(int fd, short events, steady::time_point deadline, int cancel_fd) noexcept {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left < 0) left = 0;
        pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
        int rc = ::poll(p, cancel_fd < 0 ? 1 : 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (rc > 0) return p[1].revents != 0 ? ECANCELED : 0;
        if (rc == 0) {
            if (steady::now() >= deadline) return ETIMEDOUT;
            continue;
        }
        if (errno != EINTR) return errno;
    }
}

}  // namespace velmora_detail

#endif
