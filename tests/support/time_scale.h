// Time bounds for tests that prove a deadline.  A bound is the promise plus a
// margin; the margin grows with one factor for builds that run slower than
// the machine (sanitizers) and stays as written in the plain builds.  The
// factor comes from the build (VELMORA_TEST_TIME_FACTOR), and the
// environment variable of the same name overrides it (valgrind, a loaded
// machine).
#ifndef VELMORA_TEST_TIME_SCALE_H
#define VELMORA_TEST_TIME_SCALE_H

#include <chrono>
#include <cstdlib>

#ifndef VELMORA_TEST_TIME_FACTOR
#define VELMORA_TEST_TIME_FACTOR 1
#endif

namespace velmora_test {

// How many times slower than a plain build this one runs: 1 in the dev and
// TLS builds.
inline double time_factor() noexcept {
    static const double factor = [] {
        const char* env = std::getenv("VELMORA_TEST_TIME_FACTOR");
        double f = env ? std::strtod(env, nullptr) : 0;
        return f >= 1 ? f : static_cast<double>(VELMORA_TEST_TIME_FACTOR);
    }();
    return factor;
}

// A margin as written for a plain build, scaled for this one.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> margin) noexcept {
    auto ms = std::chrono::duration<double, std::milli>(margin).count() * time_factor();
    return std::chrono::milliseconds(static_cast<long long>(ms + 0.5));
}

// The bound for a promise: the promise itself plus the scaled margin.
template <class R1, class P1, class R2, class P2>
std::chrono::milliseconds within(std::chrono::duration<R1, P1> promise,
                                 std::chrono::duration<R2, P2> margin) noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(promise) + scaled(margin);
}

}  // namespace velmora_test

#endif
