// Peers and a timed, captured call for the reliability tests.
#ifndef VELMORA_TEST_FAULT_SUPPORT_H
#define VELMORA_TEST_FAULT_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "delivery/request.h"

namespace velmora_test {

// A listener with backlog 0 that never accepts, its accept queue filled by two
// connections of its own: the kernel drops every further SYN, so a connect to
// it neither succeeds nor fails until the client gives up.
class full_listener {
public:
    full_listener();
    ~full_listener();
    full_listener(const full_listener&) = delete;
    full_listener& operator=(const full_listener&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }
    // True once the kernel reports the accept queue as full (waits up to 2 s).
    bool queue_full() const;

private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

struct timed_call {
    std::int32_t result;
    std::string stderr_text;
    std::chrono::steady_clock::duration elapsed;
};

// post_to with the library's own step limit, timing the call and capturing
// what it prints on standard error.
timed_call timed_post(const velmora_detail::endpoint& to, const std::string& body,
                      const char* forward_ip = nullptr, std::int32_t tp = 1);

double seconds(std::chrono::steady_clock::duration d);

}  // namespace velmora_test

#endif
