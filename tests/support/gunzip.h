// Decompression for tests: the reference inflater, strict about the format.
#ifndef VELMORA_TEST_GUNZIP_H
#define VELMORA_TEST_GUNZIP_H

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora_test {

// The content of `data` if it is exactly one complete gzip member, else nothing.
inline std::optional<std::string> gunzip_single_member(std::string_view data) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        char chunk[16384];
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    } while (rc == Z_OK);
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace velmora_test

#endif
