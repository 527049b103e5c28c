// What the TLS tests share: the trusted CA, a timed and captured call, the
// bytes a request must arrive as, and the default SIGPIPE disposition.
#ifndef VELMORA_TEST_TLS_SUPPORT_H
#define VELMORA_TEST_TLS_SUPPORT_H

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "delivery/request.h"
#include "fault_support.h"  // full_listener, seconds()
#include "test_pki.h"

namespace velmora_test {

// The CA the test library was built to trust (TEST_PKI_DIR/ca.pem).
inline const credential& test_ca() { return trusted_ca(TEST_PKI_DIR); }

struct tls_call {
    std::int32_t result;
    std::string stderr_text;
    std::chrono::steady_clock::duration elapsed;
};

// post_to with `limit` for each step, timed, its standard error captured.
inline tls_call post_within(const velmora_detail::endpoint& to, const std::string& body,
                            std::chrono::milliseconds limit, const char* forward_ip = nullptr,
                            std::int32_t tp = 1) {
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    std::int32_t r = velmora_detail::post_to(to, limit, body.data(), static_cast<std::int32_t>(body.size()),
                                             forward_ip, tp);
    auto elapsed = std::chrono::steady_clock::now() - start;
    return {r, testing::internal::GetCapturedStderr(), elapsed};
}

// The bytes the server must decrypt: the request as the plain exchange
// builds it, Host naming the port unless it is 443.
inline std::string expected_request(const velmora_detail::endpoint& to, const char* forward_ip,
                                    std::int32_t tp, const std::string& body) {
    velmora_detail::request_head h{&to, forward_ip, tp, static_cast<std::int32_t>(body.size()), true};
    return velmora_detail::request_bytes(h, body.data());
}

// SIGPIPE at its default disposition (fatal) while this object lives: a
// write of the library's that raised it would end the test process.
class default_sigpipe {
public:
    default_sigpipe() {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, &old_);
    }
    ~default_sigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
    default_sigpipe(const default_sigpipe&) = delete;
    default_sigpipe& operator=(const default_sigpipe&) = delete;

private:
    struct sigaction old_ {};
};

}  // namespace velmora_test

#endif
