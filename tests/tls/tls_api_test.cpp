// The exported calls of a TLS build, against a TLS server at the library's
// built-in endpoint (TLS_TEST_HOST:TLS_TEST_PORT).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gunzip.h"
#include "tls_server.h"
#include "tls_support.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::credential;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

// What a successful post returns: the length of the reply the server sends by default.
const std::int32_t ok_size = static_cast<std::int32_t>(tls_server_options{}.reply.size());

// The options keep a pointer to `id`, so the credential must outlive the server. The port is
// fixed, so two of these servers cannot listen at the same time.
tls_server_options at_built_in_endpoint(const credential& id) {
    tls_server_options o;
    o.identity = &id;
    o.address = TLS_TEST_HOST;
    o.port = TLS_TEST_PORT;
    return o;
}

// The literals are joined at compile time, so TLS_TEST_HOST must be a string literal holding an IP
// address; the certificate then names exactly the address the library connects to.
credential built_in_identity() {
    return velmora_test::server_credential(velmora_test::test_ca(), "IP:" TLS_TEST_HOST);
}

// `forward_line` is either empty or a whole line with its own newline. `length` counts the body
// alone, without the two newlines that follow it on the wire.
std::string expected_head(std::int32_t tp, const char* forward_line, std::size_t length) {
    return "POST /zqt.fcgi?tp=" + std::to_string(tp) + " HTTP/1.1\nHost: " TLS_TEST_HOST ":" +
           std::to_string(TLS_TEST_PORT) + "\n" + forward_line +
           "Content-Type: text/plain\nContent-Length: " + std::to_string(length) + "\n\n";
}

TEST(TlsApi, PostSendsThePlainRequestInsideTls) {
    const credential id = built_in_identity();
    tls_server server(at_built_in_endpoint(id));
    // The explicit length keeps the embedded NUL; built from the bare literal, the string would
    // stop after "gz". It shows that the body is sent by length and not as a C string.
    const std::string body("gz\0ip", 5);
    EXPECT_EQ(velmora::post(body.data(), 5, "10.1.2.3", -5), ok_size);
    ASSERT_TRUE(server.wait_for_records(1, 5s));
    EXPECT_EQ(server.records()[0].request, expected_head(-5, "Vlm-Forward-Ip: 10.1.2.3\n", 5) + body + "\n\n");
}

TEST(TlsApi, PostEventDeliversTheCompressedPayload) {
    const credential id = built_in_identity();
    tls_server server(at_built_in_endpoint(id));
    velmora reporter({{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"currentUrl", "/home"}});
    EXPECT_EQ(reporter.post_event(nullptr, 3), ok_size);
    ASSERT_TRUE(server.wait_for_records(1, 5s));
    const std::string request = server.records()[0].request;
    // The first empty line ends the head, and + 2 steps past it. The body is what remains less the
    // two closing newlines: with a 120-byte head and 200 bytes in total, 200 - 120 - 2 = 78.
    const std::size_t head_end = request.find("\n\n") + 2;
    const std::string body = request.substr(head_end, request.size() - head_end - 2);
    EXPECT_EQ(request.substr(0, head_end), expected_head(3, "", body.size()));
    auto payload = velmora_test::gunzip_single_member(body);
    ASSERT_TRUE(payload.has_value());
    // The five leading fields take 4 + 4 + 3 + 8 + 8 = 27 characters. The unset third one is still
    // sent, as an empty value, and what follows the 27 is not compared.
    EXPECT_EQ(payload->substr(0, 27), "a=k&b=c&c=&e=click&f=/home&");
}

// Over TLS the Host header leaves out 443, as it leaves out 80 in the clear.
TEST(TlsApi, HostOmitsTheDefaultPortOfItsTransport) {
    // The two heads differ only in the last field, which selects the transport. Each keeps a
    // pointer to `standard`, so it has to outlive them.
    const velmora_detail::endpoint standard{"collector.example", 443};
    velmora_detail::request_head tls{&standard, nullptr, 1, 0, true};
    velmora_detail::request_head plain{&standard, nullptr, 1, 0, false};
    EXPECT_NE(velmora_detail::request_bytes(tls, "").find("\nHost: collector.example\n"), std::string::npos);
    EXPECT_NE(velmora_detail::request_bytes(plain, "").find("\nHost: collector.example:443\n"), std::string::npos);
}

// The exported call takes no limit, so this test really waits out the built-in one. The clock must
// show at least the full limit and at most 10.5 s.
TEST(TlsApiTenSecond, StalledHandshakeEndsAtTheLibrarysLimit) {
    const credential id = built_in_identity();
    tls_server_options o = at_built_in_endpoint(id);
    o.mode = velmora_test::tls_mode::stall_handshake;
    tls_server server(o);
    // Capture starts before the post because the error text is printed during the call.
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    std::int32_t r = velmora::post("b", 1, nullptr, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("TLS Error:") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_GE(elapsed, velmora_detail::step_limit);
    EXPECT_LE(elapsed, 10500ms);
}

}  // namespace
