// Compression that keeps its deflate state between calls.
#ifndef VELMORA_COMPRESS_H
#define VELMORA_COMPRESS_H

#include <cstdint>
#include <memory>
#include <string>

namespace velmora_detail {

// velmora::gzip() for one thread that compresses many payloads: the same
// bytes and messages, without allocating and initialising a deflate state per
// call (one state is kept, tens of kilobytes).  Not thread-safe.
class compressor {
public:
    compressor();
    ~compressor();
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    std::int32_t gzip(std::string& payload);

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace velmora_detail

#endif
