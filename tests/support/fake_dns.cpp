/*
 * Answers DNS questions over UDP from a table the test fills in. One thread receives each
 * datagram, has reply() build the answer from names_, and queues it with a due time; a later pass
 * of the same loop sends it. The test thread changes names_ under mu_, and the mode, delay and
 * question count are atomics, so all can be used while the server runs. The destructor signals an
 * eventfd and joins before closing the sockets, dropping answers still queued.
 */
#include "fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace velmora_test {

namespace {

constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_aaaa = 28;

// Applied both when a name is stored and when it is looked up, so the case of a question does not
// matter.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

fake_dns::fake_dns(std::uint16_t port) {
    // The receive loop in serve() ends when recvfrom() finds nothing more, which needs a
    // non-blocking socket.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("fake_dns: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("fake_dns: bind");
    }
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

fake_dns::~fake_dns() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fd_);
}

void fake_dns::set(const std::string& name, std::vector<std::string> addresses, std::uint32_t ttl) {
    std::lock_guard<std::mutex> g(mu_);
    names_[lower(name)] = record{std::move(addresses), ttl};
}

// The answer to the question in `q` (n bytes); false to send nothing.
bool fake_dns::reply(const unsigned char* q, std::size_t n, std::string& out) {
    if (n < 12 || (q[2] & 0x80)) return false;
    // The question: labels, then type and class.
    std::size_t at = 12;
    std::string name;
    while (at < n && q[at] != 0) {
        std::size_t len = q[at];
        // Lengths above 63 include compression pointers, which are not followed here. The second
        // test keeps the copy below inside the packet.
        if (len > 63 || at + 1 + len > n) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), len);
        at += 1 + len;
    }
    // Five bytes must remain: the zero that ends the name, two of type and two of class. The class
    // is not examined.
    if (at + 5 > n) return false;
    at += 1;
    const unsigned type = (q[at] << 8) | q[at + 1];
    const std::size_t question_end = at + 4;

    unsigned rcode = 0;
    std::vector<std::string> rdata;
    std::uint32_t ttl = 0;
    if (mode_.load() == mode::servfail) {
        rcode = 2;
    } else {
        std::lock_guard<std::mutex> g(mu_);
        auto it = names_.find(lower(name));
        if (it == names_.end()) {
            rcode = 3;
        } else {
            ttl = it->second.ttl;
            // Addresses of the other family are skipped, so a name with only IPv4 addresses gives
            // an AAAA question an empty answer with rcode 0, not NXDOMAIN.
            for (const auto& text : it->second.addresses) {
                unsigned char bytes[16];
                if (type == type_a && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
                    rdata.emplace_back(reinterpret_cast<char*>(bytes), 4);
                } else if (type == type_aaaa && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
                    rdata.emplace_back(reinterpret_cast<char*>(bytes), 16);
                }
            }
        }
    }
    out.assign(reinterpret_cast<const char*>(q), 2);  // the id
    // The low four bits carry rcode, so an unknown name gives 0x8183 and servfail mode 0x8182.
    put16(out, 0x8180 | (q[2] & 0x01) << 8 | rcode);  // a response, recursion desired and available
    put16(out, 1);
    put16(out, static_cast<unsigned>(rdata.size()));
    put16(out, 0);
    put16(out, 0);
    // Only the question is copied back; anything after it in the packet is left out, matching the
    // zero counts above.
    out.append(reinterpret_cast<const char*>(q + 12), question_end - 12);
    for (const auto& r : rdata) {
        // A compression pointer: the top two bits mark it, and the rest is offset 12, just past
        // the header.
        put16(out, 0xc00c);  // the question's name
        put16(out, type);
        put16(out, 1);
        put16(out, ttl >> 16);
        put16(out, ttl & 0xffff);
        put16(out, static_cast<unsigned>(r.size()));
        out += r;
    }
    return true;
}

void fake_dns::serve() {
    struct due {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
        sockaddr_storage to;
        socklen_t to_len;
    };
    // Kept in order of arrival and sent from the front only, so after the delay is shortened, new
    // answers still wait behind older ones.
    std::deque<due> later;
    for (;;) {
        int wait_ms = -1;
        if (!later.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(later.front().at -
                                                                              std::chrono::steady_clock::now());
            // The cast drops fractions, so 4.7 ms left becomes 4 and then 5; without the added 1,
            // poll() would wake early and spin. Overdue answers never give a negative wait, which
            // would block forever.
            wait_ms = static_cast<int>(std::max<long long>(left.count() + 1, 0));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        const auto now = std::chrono::steady_clock::now();
        while (!later.empty() && later.front().at <= now) {
            auto& d = later.front();
            ::sendto(fd_, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&d.to),
                     d.to_len);
            later.pop_front();
        }
        if (!(fds[0].revents & POLLIN)) continue;
        for (;;) {
            unsigned char q[512];
            due d{};
            d.to_len = sizeof d.to;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&d.to), &d.to_len);
            if (n < 0) break;
            // Counted before the mode and format are checked, so silent mode and malformed packets
            // count too.
            questions_.fetch_add(1);
            if (mode_.load() == mode::silent || !reply(q, static_cast<std::size_t>(n), d.bytes)) continue;
            d.at = now + std::chrono::milliseconds(delay_ms_.load());
            later.push_back(std::move(d));
        }
    }
}

}  // namespace velmora_test
