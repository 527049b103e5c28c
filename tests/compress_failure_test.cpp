// A compression failure, injected: zlib never fails on the inputs we can give
// it, so this binary defines deflate() itself, failing on demand and
// forwarding to zlib's otherwise.  It drives the exported API of the shared
// library built for the loopback collector.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <string>

#include "fake_collector.h"
#include "velmora.h"

namespace {
std::atomic<bool> deflate_fails{false};
}

extern "C" int deflate(z_streamp strm, int flush) {
    using deflate_fn = int (*)(z_streamp, int);
    static const auto real = reinterpret_cast<deflate_fn>(::dlsym(RTLD_NEXT, "deflate"));
    if (deflate_fails.load()) return Z_STREAM_ERROR;
    return real(strm, flush);
}

namespace {

struct failing_deflate {
    failing_deflate() { deflate_fails = true; }
    ~failing_deflate() { deflate_fails = false; }
};

TEST(CompressFailure, GzipLeavesThePayloadAndSaysSo) {
    std::string payload = "a=k&b=c&e=click";
    {
        failing_deflate f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(velmora::gzip(payload), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Compress Error:", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    EXPECT_EQ(payload, "a=k&b=c&e=click");
    // And zlib's own deflate is back.
    EXPECT_GT(velmora::gzip(payload), 0);
}

TEST(CompressFailure, PostEventSendsNothing) {
    velmora_test::collector_options o;
    o.address = TEST_COLLECTOR_HOST;
    o.port = TEST_COLLECTOR_PORT;
    velmora_test::fake_collector collector(o);
    velmora reporter({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}});
    {
        failing_deflate f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reporter.post_event("203.0.113.7", 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Compress Error:", 0), 0u);
    }
    EXPECT_FALSE(collector.wait_for_requests(1, std::chrono::milliseconds(200)));
    EXPECT_EQ(collector.connections_accepted(), 0u);
}

}  // namespace
