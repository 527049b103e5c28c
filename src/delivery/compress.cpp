#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diagnostic.h"
#include "velmora.h"

namespace {

// The smallest window that covers the whole input (at least 2 KB, at most
// zlib's 32 KB): a larger one cannot find longer matches in so short an input,
// and the state it needs is allocated and touched on every call.
int window_bits_for(std::size_t size) {
    int bits = 11;
    while (bits < MAX_WBITS && (std::size_t{1} << bits) < size) ++bits;
    return bits;
}

constexpr int gzip_wrapper = 16;  // windowBits offset that selects the gzip format
constexpr int mem_level = 4;      // same output size as zlib's default 8 on events, a sixth of the memory

std::int32_t fail(z_stream& zs, int rc) {
    velmora_detail::report("Compress Error:%s\n", zs.msg ? zs.msg : zError(rc));
    return 0;
}

}  // namespace

std::int32_t velmora::gzip(std::string& payload) {
    z_stream zs{};
    int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                          gzip_wrapper + window_bits_for(payload.size()), mem_level,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(zs, rc);

    std::string out(deflateBound(&zs, payload.size()), '\0');
    auto* next_in = reinterpret_cast<const Bytef*>(payload.data());
    std::size_t left_in = payload.size();
    auto* next_out = reinterpret_cast<Bytef*>(out.data());
    std::size_t left_out = out.size();
    do {
        // zlib counts in 32-bit units: hand over at most that much at a time.
        uInt in = left_in > UINT_MAX ? UINT_MAX : static_cast<uInt>(left_in);
        uInt room = left_out > UINT_MAX ? UINT_MAX : static_cast<uInt>(left_out);
        zs.next_in = const_cast<Bytef*>(next_in);
        zs.avail_in = in;
        zs.next_out = next_out;
        zs.avail_out = room;
        rc = deflate(&zs, in == left_in ? Z_FINISH : Z_NO_FLUSH);
        next_in += in - zs.avail_in;
        left_in -= in - zs.avail_in;
        next_out += room - zs.avail_out;
        left_out -= room - zs.avail_out;
    } while (rc == Z_OK);

    std::size_t produced = out.size() - left_out;
    if (rc != Z_STREAM_END || produced > INT32_MAX) {
        if (rc == Z_STREAM_END) rc = Z_BUF_ERROR;
        std::int32_t result = fail(zs, rc);
        deflateEnd(&zs);
        return result;
    }
    deflateEnd(&zs);
    out.resize(produced);
    payload.swap(out);
    return static_cast<std::int32_t>(produced);
}
