// Fuzz target: gzip.  Arbitrary bytes compress to one complete gzip member
// whose length is the result, and which inflates back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gunzip.h"
#include "velmora.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "gzip: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string payload = input;
    const std::int32_t n = velmora::gzip(payload);
    check(n > 0, "no result");
    check(static_cast<std::size_t>(n) == payload.size(), "result is not the stream's length");
    const auto back = velmora_test::gunzip_single_member(payload);
    check(back.has_value(), "not exactly one complete gzip member");
    check(*back == input, "does not inflate to the input");
    return 0;
}
