// Strict gzip inflation: one member, verified, bounded.
#include <zlib.h>

#include <climits>

#include "collector.h"

namespace velmora_collector {

namespace {

constexpr int gzip_only = 16 + MAX_WBITS;  // gzip wrapper, no zlib or raw deflate
constexpr std::size_t chunk = 16384;

inflate_result failed(inflate_status s, std::string reason) {
    inflate_result r;
    r.status = s;
    r.reason = std::move(reason);
    return r;
}

}  // namespace

inflate_result inflate_gzip(std::string_view gz, std::size_t max_output) {
    if (gz.empty()) return failed(inflate_status::invalid, "empty body, expected a gzip stream");
    z_stream zs{};
    if (inflateInit2(&zs, gzip_only) != Z_OK) return failed(inflate_status::invalid, "inflate: out of memory");

    inflate_result r;
    auto* next = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    std::size_t left = gz.size();
    int rc;
    for (;;) {
        // zlib counts in 32-bit units.  One byte of room beyond the limit
        // shows that the output would exceed it.
        uInt in = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
        std::size_t allowed = max_output - r.data.size();
        std::size_t room = allowed >= chunk ? chunk : allowed + 1;
        std::size_t had = r.data.size();
        r.data.resize(had + room);
        zs.next_in = next;
        zs.avail_in = in;
        zs.next_out = reinterpret_cast<Bytef*>(&r.data[had]);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        next += in - zs.avail_in;
        left -= in - zs.avail_in;
        r.data.resize(had + room - zs.avail_out);
        if (r.data.size() > max_output) {
            inflateEnd(&zs);
            return failed(inflate_status::too_large,
                          "body inflates to more than the limit of " + std::to_string(max_output) + " bytes");
        }
        if (rc != Z_OK) break;  // Z_OK: progress was made, go on
    }
    std::string zmsg = zs.msg ? zs.msg : "";
    inflateEnd(&zs);

    switch (rc) {
    case Z_STREAM_END:
        if (left != 0)
            return failed(inflate_status::invalid,
                          std::to_string(left) + " bytes after the gzip member (a second member or garbage)");
        r.status = inflate_status::ok;
        return r;
    case Z_BUF_ERROR:  // no progress: the input ended inside the stream
        return failed(inflate_status::invalid, "gzip stream cut short");
    case Z_MEM_ERROR:
        return failed(inflate_status::invalid, "inflate: out of memory");
    default:
        return failed(inflate_status::invalid,
                      "not a valid gzip stream: " + (zmsg.empty() ? std::string(zError(rc)) : zmsg));
    }
}

}  // namespace velmora_collector
