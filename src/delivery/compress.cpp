#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "compress.h"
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

// Deflates `payload` with the prepared state `zs` and replaces it by the
// gzip stream; on failure prints the message and leaves it unchanged.
std::int32_t deflate_payload(z_stream& zs, std::string& payload) {
    std::string out(deflateBound(&zs, payload.size()), '\0');
    auto* next_in = reinterpret_cast<const Bytef*>(payload.data());
    std::size_t left_in = payload.size();
    auto* next_out = reinterpret_cast<Bytef*>(out.data());
    std::size_t left_out = out.size();
    int rc;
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
        return fail(zs, rc);
    }
    out.resize(produced);
    payload.swap(out);
    return static_cast<std::int32_t>(produced);
}

int init(z_stream& zs, int bits) {
    return deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_wrapper + bits, mem_level,
                        Z_DEFAULT_STRATEGY);
}

}  // namespace

std::int32_t velmora::gzip(std::string& payload) {
    z_stream zs{};
    if (int rc = init(zs, window_bits_for(payload.size()))) return fail(zs, rc);
    // The state is released even when allocating the output throws.
    struct end_guard {
        z_stream& zs;
        ~end_guard() { deflateEnd(&zs); }
    } guard{zs};
    return deflate_payload(zs, payload);
}

namespace velmora_detail {

struct compressor::state {
    z_stream zs{};
    int bits = 0;  // 0: no state yet
};

compressor::compressor() : s_(new state) {}

compressor::~compressor() {
    if (s_->bits != 0) deflateEnd(&s_->zs);
}

std::int32_t compressor::gzip(std::string& payload) {
    // The same parameters as velmora::gzip, so the same bytes: the state is
    // reset for a payload of the same window, made anew for another.
    int bits = window_bits_for(payload.size());
    if (s_->bits == bits && deflateReset(&s_->zs) == Z_OK) return deflate_payload(s_->zs, payload);
    if (s_->bits != 0) deflateEnd(&s_->zs);
    s_->zs = z_stream{};
    s_->bits = 0;
    if (int rc = init(s_->zs, bits)) return fail(s_->zs, rc);
    s_->bits = bits;
    return deflate_payload(s_->zs, payload);
}

}  // namespace velmora_detail
