// One-line messages on standard error.
#ifndef VELMORA_DIAGNOSTIC_H
#define VELMORA_DIAGNOSTIC_H

#include <string>

namespace velmora_detail {

// Prints `format` with its one "%s" replaced by `text`, as a single write, so
// that lines from concurrent calls do not interleave.
void report(const char* format, const char* text) noexcept;

// The line report() would print.
std::string format_line(const char* format, const char* text);

// Thread-safe text of an error number.
const char* error_text(int error, char* buf, unsigned long size) noexcept;

}  // namespace velmora_detail

#endif
