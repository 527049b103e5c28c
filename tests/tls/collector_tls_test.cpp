// The local collector serving TLS: the TLS test library's own exchange
// against an in-process collector with a certificate from the tests' CA.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "client.h"
#include "reporting/payload.h"
#include "server.h"
#include "tls_support.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::client;
using velmora_test::credential;
using velmora_test::running_collector;

// The result the tests expect from a successful post: the size of the collector's reply for status
// 200 and "ok".
const std::int32_t ok_size = static_cast<std::int32_t>(velmora_collector::reply_bytes(200, "ok").size());

// A credential as the two PEM files the collector reads, in a directory of
// their own that goes with this object.
class pem_files {
public:
    explicit pem_files(const credential& c) {
        std::string pattern = testing::TempDir() + "collector-tls-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the name is copied to dir_ only
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        cert = dir_ + "/cert.pem";
        key = dir_ + "/key.pem";
        write(cert, [&](FILE* f) { return PEM_write_X509(f, c.cert.get()); });
        // With no cipher and no passphrase the key is written unencrypted, so reading it needs no
        // prompt.
        write(key, [&](FILE* f) { return PEM_write_PrivateKey(f, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    }
    // The files go first, because rmdir removes only an empty directory.
    ~pem_files() {
        std::remove(cert.c_str());
        std::remove(key.c_str());
        ::rmdir(dir_.c_str());
    }
    // A copy's destructor would delete the files while the other object still names them.
    pem_files(const pem_files&) = delete;
    pem_files& operator=(const pem_files&) = delete;

    std::string cert, key;

private:
    template <typename Write>
    static void write(const std::string& path, Write w) {
        FILE* f = std::fopen(path.c_str(), "w");
        // fclose is checked as well, since buffered bytes may reach the disk, and fail, only then.
        // The callback must return 1 for success, as the PEM_write functions do.
        if (f == nullptr || w(f) != 1 || std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
    }
    std::string dir_;
};

// The server's constructor reports unusable files, so `files` must exist before the collector is
// made; the tests declare it first, which also keeps it alive longer.
velmora_collector::server_options tls_collector(const pem_files& files) {
    auto o = running_collector::options();
    o.tls = velmora_collector::tls_options{files.cert, files.key};
    return o;
}

// What post_event sends, through the TLS exchange to `host`:`port`.
velmora_test::tls_call report(const char* host, std::uint16_t port, const std::string& url) {
    std::map<std::string, std::string> p{{"appKey", "demo-app-key"}, {"firstPartyCookie", "5f0c2a9e-visitor"},
                                         {"eventType", "click"}, {"currentUrl", url}};
    std::string payload;
    if (!velmora_detail::build_payload(p, payload)) throw std::runtime_error("build_payload");
    std::int32_t length = velmora::gzip(payload);
    // Only the first `length` bytes, the count gzip returned, are posted. The address and the 1 at
    // the end come back as forward_ip and tp in the decoded event.
    return velmora_test::post_within({host, port}, payload.substr(0, static_cast<std::size_t>(length)), 5000ms,
                                     "203.0.113.7", 1);
}

const credential& server_id() {
    static const credential id = velmora_test::server_credential(velmora_test::test_ca(), "IP:127.0.0.1");
    return id;
}

TEST(CollectorOverTls, DecodesTheEventAndTheNextPostResumes) {
    pem_files files(server_id());
    running_collector c(tls_collector(files));
    // The order matters: the first post has no session to resume, and the second should reuse the
    // one it left.
    for (const char* url : {"/first", "/second"}) {
        SCOPED_TRACE(url);
        auto call = report("127.0.0.1", c.port(), url);
        EXPECT_EQ(call.result, ok_size);
        EXPECT_EQ(call.stderr_text, "");
    }
    c.stop();
    const auto events = c.events();
    // Fatal on a mismatch, because the loop below tells the two events apart by index.
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The streamed message is evaluated only on failure, so front() is not called on an empty
        // list.
        EXPECT_TRUE(events[i].problems.empty()) << events[i].problems.front();
        EXPECT_EQ(events[i].tp, 1);
        EXPECT_EQ(events[i].forward_ip, "203.0.113.7");
        ASSERT_NE(events[i].standard_value("currentUrl"), nullptr);
        EXPECT_EQ(*events[i].standard_value("currentUrl"), i == 0 ? "/first" : "/second");
    }
    EXPECT_TRUE(c.rejections().empty());
    // A resumed handshake counts in both totals: two posts give 2 handshakes, 1 of them resumed.
    EXPECT_EQ(c.server().tls_handshakes(), 2u);
    EXPECT_EQ(c.server().tls_resumed(), 1u) << "the second post did not resume the first one's session";
}

// A client that does not get through the handshake is said once at most
// (status 0), its connection closed, and the next post is served.
TEST(CollectorOverTls, AFailedHandshakeIsSaidOnceAndServingGoesOn) {
    pem_files files(server_id());
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas can't capture anything and get the collector's
        // port as their argument.
        void (*act)(std::uint16_t port);
        const char* reason;  // null: nothing said
        std::chrono::milliseconds read_timeout;
    } cases[] = {
        {"a plain request", [](std::uint16_t port) {
             client k(port);
             k.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
             // The client gets no bytes back, not even an HTTP error, before the connection
             // closes.
             EXPECT_EQ(k.read_all(), "");
         }, "http request", 10000ms},
        {"a port probe", [](std::uint16_t port) { client k(port); }, nullptr, 10000ms},
        {"no ClientHello within the read timeout", [](std::uint16_t port) {
             client k(port);
             EXPECT_EQ(k.read_all(), "");  // closed by the collector
         }, "no TLS handshake within 300 ms", 300ms},
        {"a client that refuses the certificate", [](std::uint16_t port) {
             // The certificate names 127.0.0.1 only.
             auto call = report("localhost", port, "/refused");
             EXPECT_EQ(call.result, -1);
             EXPECT_EQ(call.stderr_text, "TLS Error:certificate verify failed: hostname mismatch\n");
         }, "sslv3 alert bad certificate", 10000ms},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto o = tls_collector(files);
        o.read_timeout = k.read_timeout;
        // Each case gets a new collector, so the counts below belong to that case alone.
        running_collector c(o);
        k.act(c.port());
        if (k.reason != nullptr) {
            // Makes sure the failure has been recorded before the next post starts. The port probe
            // has nothing to wait for; its zero is checked after the stop.
            ASSERT_TRUE(c.wait_for_rejections(1));
        }
        // Shows that the failed client didn't end or block serving.
        EXPECT_EQ(report("127.0.0.1", c.port(), "/after").result, ok_size);
        c.stop();
        const auto rejections = c.rejections();
        ASSERT_EQ(rejections.size(), k.reason != nullptr ? 1u : 0u);
        if (k.reason != nullptr) {
            EXPECT_EQ(rejections[0].status, 0);
            EXPECT_EQ(rejections[0].reason, k.reason);
        }
        // Just the "/after" post yields an event; the failed client leaves none, not even the one
        // that tried to report "/refused".
        EXPECT_EQ(c.events().size(), 1u);
    }
}

TEST(CollectorOverTls, ACertificateOrKeyThatCannotBeUsedIsRefusedByTheConstructor) {
    pem_files files(server_id());
    // A second credential whose key doesn't belong to the first certificate. Pairing files.cert
    // with other.key gives two files that are each readable but don't match.
    pem_files other(velmora_test::server_credential(velmora_test::test_ca()));
    const struct {
        std::string cert, key, message;
    } cases[] = {
        {files.cert + ".missing", files.key,
         "cannot use the certificate " + files.cert + ".missing: No such file or directory"},
        {files.key, files.key, "cannot use the certificate " + files.key + ": no start line"},
        {files.cert, files.key + ".missing", "cannot use the key " + files.key + ".missing: No such file or directory"},
        {files.cert, other.key, "cannot use the key " + other.key + ": key values mismatch"},
    };
    for (const auto& k : cases) {
        auto o = running_collector::options();
        o.tls = velmora_collector::tls_options{k.cert, k.key};
        try {
            // Construction alone must throw, so nothing here starts serving. A case that doesn't
            // throw is marked as failed and the loop goes on to the next one.
            velmora_collector::server s(o, {});
            ADD_FAILURE() << "no exception for " << k.message;
        } catch (const std::runtime_error& e) {
            // The whole text is compared, so the message must name the right file, certificate or
            // key, as well as the cause.
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
}

}  // namespace
