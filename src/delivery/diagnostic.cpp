#include "diagnostic.h"

#include <cstdio>
#include <cstring>

namespace velmora_detail {

namespace {

// Formats into `line`; a line too long for it is cut and still ends in a line
// feed.  Returns its length, or -1.
int format_into(char* line, std::size_t size, const char* format, const char* text) noexcept {
    int n = std::snprintf(line, size, format, text);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= size) {
        n = static_cast<int>(size) - 1;
        line[n - 1] = '\n';
    }
    return n;
}

}  // namespace

void report(const char* format, const char* text) noexcept {
    char line[512];
    int n = format_into(line, sizeof line, format, text);
    if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n), stderr);
}

std::string format_line(const char* format, const char* text) {
    char line[512];
    int n = format_into(line, sizeof line, format, text);
    return n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
}

const char* error_text(int error, char* buf, unsigned long size) noexcept {
    // The GNU strerror_r returns the text, which may or may not be in `buf`.
    return strerror_r(error, buf, size);
}

}  // namespace velmora_detail
