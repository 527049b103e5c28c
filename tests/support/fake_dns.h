// A tiny DNS server on a loopback UDP port, for tests of name lookups.
//
// It answers A and AAAA questions for the names it was given (the addresses
// of the question's family, with the chosen TTL; none: an empty answer),
// NXDOMAIN for other names, and in `silent` mode never answers at all; in
// `servfail` mode every answer is SERVFAIL.  It serves on its own thread from
// the constructor on, and stops and joins in its destructor.
#ifndef VELMORA_TEST_FAKE_DNS_H
#define VELMORA_TEST_FAKE_DNS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

class fake_dns {
public:
    enum class mode { answer, silent, servfail };

    // On 127.0.0.1, an ephemeral port unless `port` is given.
    explicit fake_dns(std::uint16_t port = 0);
    ~fake_dns();
    fake_dns(const fake_dns&) = delete;
    fake_dns& operator=(const fake_dns&) = delete;

    // "127.0.0.1:<port>", as c-ares takes a server.
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

    // `name` leads to `addresses` (IPv4 and IPv6 literals, in this order).
    void set(const std::string& name, std::vector<std::string> addresses, std::uint32_t ttl = 300);
    void set_mode(mode m) { mode_.store(m); }
    // Answers leave this long after their question came.
    void set_delay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }
    // Questions received so far (answered or not).
    unsigned questions() const { return questions_.load(); }

private:
    void serve();
    bool reply(const unsigned char* q, std::size_t n, std::string& out);

    struct record {
        std::vector<std::string> addresses;
        std::uint32_t ttl;
    };
    int fd_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<mode> mode_{mode::answer};
    std::atomic<long long> delay_ms_{0};
    std::atomic<unsigned> questions_{0};
    std::mutex mu_;
    std::map<std::string, record> names_;
    std::thread thread_;
};

}  // namespace velmora_test

#endif
