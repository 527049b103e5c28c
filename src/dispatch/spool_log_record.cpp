// The log's records: their encoding and decoding (spool_log.h), apart
// from the files so that velmora-spool reads them too.
#include <zlib.h>

#include <cstring>

#include "dispatch/spool_log.h"

namespace velmora_detail {

// Turns spool records into checksummed byte runs and back. log_encode appends to its buffer, so
// several records can share one write, while log_decode walks a file's contents from the front and
// stops at the first record that fails a check. Both must keep the same field order and widths,
// since nothing in the bytes names a field.
const char* const log_names[2] = {"log-0", "log-1"};

namespace {

constexpr char magic[4] = {'V', 'L', 'G', '1'};
constexpr std::size_t header = 12;                   // magic, length, CRC-32
// 41 bytes: with no forward_ip and a 10-byte body, the length field holds 51 and the record takes
// 63.
constexpr std::size_t fixed = 8 + 8 + 4 + 8 + 4 + 1 + 4 + 4;  // the fields before the strings

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
// Advances the caller's pointer and checks no bounds; memcpy because the fields are not aligned.
template <typename T>
T get(const char*& p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

std::uint32_t crc_of(const char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

}  // namespace

void log_encode(const spool_record& r, std::string& out) {
    const std::size_t ip = r.has_forward_ip ? r.forward_ip.size() : 0;
    const std::size_t start = out.size();
    out.append(magic, sizeof magic);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(fixed + ip + r.body.size()));
    put<std::uint32_t>(out, 0);  // the CRC, below
    put<std::int64_t>(out, r.id);
    put<std::int64_t>(out, r.submitted_ms);
    put<std::int32_t>(out, r.attempts);
    put<std::int64_t>(out, r.next_attempt_ms);
    put<std::int32_t>(out, r.tp);
    // Kept apart from the length, so an empty forward_ip differs from none.
    put<std::uint8_t>(out, r.has_forward_ip ? 1 : 0);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(ip));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(r.body.size()));
    if (ip > 0) out.append(r.forward_ip);
    out.append(r.body);
    // Counted from start, as out may already hold earlier records.
    const std::uint32_t crc = crc_of(out.data() + start + header, out.size() - start - header);
    std::memcpy(&out[start + 8], &crc, sizeof crc);
}

std::vector<spool_record> log_decode(const std::string& data, std::size_t* valid) {
    std::vector<spool_record> out;
    std::size_t at = 0;
    while (data.size() - at >= header + fixed) {
        const char* p = data.data() + at;
        if (std::memcmp(p, magic, sizeof magic) != 0) break;
        p += sizeof magic;
        const auto length = get<std::uint32_t>(p);
        const auto crc = get<std::uint32_t>(p);
        // The length is checked first, so the CRC never reads past the data.
        if (length < fixed || length > data.size() - at - header || crc_of(p, length) != crc) break;
        spool_record r;
        r.id = get<std::int64_t>(p);
        r.submitted_ms = get<std::int64_t>(p);
        r.attempts = get<std::int32_t>(p);
        r.next_attempt_ms = get<std::int64_t>(p);
        r.tp = get<std::int32_t>(p);
        r.has_forward_ip = get<std::uint8_t>(p) != 0;
        const auto ip = get<std::uint32_t>(p);
        const auto body = get<std::uint32_t>(p);
        // Summed in 64 bits: in 32, lengths of 4294967295 and 1 would wrap to 0 and pass.
        if (std::uint64_t{fixed} + ip + body != length || r.id <= 0) break;
        r.forward_ip.assign(p, ip);
        r.body.assign(p + ip, body);
        out.push_back(std::move(r));
        at += header + length;
    }
    // Where the first bad record starts, or the data's size when all were whole.
    if (valid) *valid = at;
    return out;
}

}  // namespace velmora_detail
