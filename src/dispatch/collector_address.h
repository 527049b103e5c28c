// options.collector, "host[:port]", read into the host and port the
// dispatcher connects to (and, over TLS, checks the certificate against).
#ifndef VELMORA_DISPATCH_COLLECTOR_ADDRESS_H
#define VELMORA_DISPATCH_COLLECTOR_ADDRESS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_detail {

struct collector_address {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port"; without a port,
// `default_port`.  False with the reason in `why` (one sentence, no line
// feed) for an empty host, a port that is not 1 to 65535, a colon in a host
// without brackets, or a byte no host name holds.
bool parse_collector_address(std::string_view text, std::uint16_t default_port, collector_address& out,
                             std::string& why);

}  // namespace velmora_detail

#endif
