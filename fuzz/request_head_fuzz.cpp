// Fuzz target: the request head.  Arbitrary forwarded-address bytes and tp
// either are refused (an address that is sent, 7 characters or more, holding
// a control byte other than TAB, or DEL) or give exactly the lines the format
// allows, with head_size and write_request agreeing.  A shorter address is
// never sent, so its bytes do not matter.
//
// Input layout:
//   byte 0      flags: bit 0 no forwarded address (null), bit 1 a collector
//               on port 8080 (its Host line carries the port)
//   bytes 1-4   tp, little-endian
//   bytes 5-6   body length, little-endian, cut to the bytes that follow
//   then        the body
//   the rest    the forwarded address; as a C string it ends at a NUL
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "delivery/request.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "request head: %s\n", what);
        std::abort();
    }
}

std::uint32_t little_endian(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

const velmora_detail::endpoint collectors[] = {{"collector.velmora.io", 80}, {"127.0.0.1", 8080}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const std::uint8_t flags = data[0];
    const auto tp = static_cast<std::int32_t>(little_endian(data + 1, 4));
    std::size_t length = little_endian(data + 5, 2);
    data += 7;
    size -= 7;
    if (length > size) length = size;
    const std::string body(reinterpret_cast<const char*>(data), length);
    std::string address(reinterpret_cast<const char*>(data + length), size - length);
    address.resize(std::strlen(address.c_str()));

    const velmora_detail::endpoint& to = collectors[(flags >> 1) & 1];
    const char* forward_ip = (flags & 1) ? nullptr : address.c_str();

    const bool sent = forward_ip != nullptr && address.size() > 6;
    bool control = false;
    if (sent)
        for (unsigned char c : address) control = control || (c < 0x20 && c != '\t') || c == 0x7F;
    check(velmora_detail::forward_ip_is_clean(forward_ip) == !control,
          "forward_ip_is_clean disagrees with the address's bytes");
    if (control) return 0;

    // The head the format allows.  A sent address holds no line break (TAB is
    // its only control byte), so it cannot end its line early or add one: the
    // head has exactly these lines.
    std::string expected = "POST /zqt.fcgi?tp=" + std::to_string(tp) + " HTTP/1.1\n";
    expected += std::string("Host: ") + to.host;
    if (to.port != 80) expected += ":" + std::to_string(to.port);
    expected += "\n";
    if (sent) expected += "Vlm-Forward-Ip: " + address + "\n";
    expected += "Content-Type: text/plain\nContent-Length: " + std::to_string(length) + "\n\n";
    const std::size_t head_length = expected.size();
    expected += body + "\n\n";

    const velmora_detail::request_head h{&to, forward_ip, tp, static_cast<std::int32_t>(length)};
    check(velmora_detail::sends_forward_ip(forward_ip) == sent,
          "sends_forward_ip is not 'longer than 6 characters'");
    check(velmora_detail::head_size(h) == head_length, "head_size is not the head's length");

    // Into a buffer of exactly the announced size: a write past it is caught.
    const std::size_t total = head_length + length + 2;
    std::unique_ptr<char[]> out(new char[total]);
    check(velmora_detail::write_request(h, body.data(), out.get()) == total,
          "write_request's count is not head + body + 2");
    check(std::memcmp(out.get(), expected.data(), total) == 0, "write_request's bytes are not the format");
    check(velmora_detail::request_bytes(h, body.data()) == expected, "request_bytes is not the format");
    return 0;
}
