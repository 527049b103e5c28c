#include "diagnostic.h"

#include <cstdio>
#include <cstring>

namespace velmora_detail {

void report(const char* format, const char* text) noexcept {
    char line[512];
    int n = std::snprintf(line, sizeof line, format, text);
    if (n < 0) return;
    if (static_cast<unsigned long>(n) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    std::fwrite(line, 1, static_cast<std::size_t>(n), stderr);
}

const char* error_text(int error, char* buf, unsigned long size) noexcept {
    // The GNU strerror_r returns the text, which may or may not be in `buf`.
    return strerror_r(error, buf, size);
}

}  // namespace velmora_detail
