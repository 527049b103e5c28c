// No TLS below 1.2, even where OpenSSL's own configuration would allow it:
// this process runs with a configuration at security level 0 that permits
// TLS 1.0 (set before OpenSSL reads it), so only the library's own floor
// refuses an old server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/ssl.h>

#include "delivery/request.h"
#include "tls_server.h"
#include "tls_support.h"

namespace {

const bool permissive_config = [] { return ::setenv("OPENSSL_CONF", PERMISSIVE_OPENSSL_CONF, 1) == 0; }();

using namespace std::chrono_literals;

TEST(TlsFloor, NoVersionBelowTls12) {
    ASSERT_TRUE(permissive_config);
    const velmora_test::credential id = velmora_test::server_credential(velmora_test::test_ca());
    const struct {
        const char* name;
        int version;  // the server's only one
        bool delivered;
    } rows[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        velmora_test::tls_server_options o;
        o.identity = &id;
        o.min_version = row.version;
        o.max_version = row.version;
        o.security_level = 0;
        velmora_test::tls_server server(o);
        auto c = velmora_test::post_within(server.endpoint(), "body", 5s);
        ASSERT_TRUE(server.wait_for_records(1, 5s));
        if (row.delivered) {
            EXPECT_GT(c.result, 0) << c.stderr_text;
            EXPECT_TRUE(server.records()[0].handshake_done);
        } else {
            EXPECT_EQ(c.result, -1);
            EXPECT_EQ(c.stderr_text.rfind("TLS Error:", 0), 0u) << c.stderr_text;
            EXPECT_FALSE(server.records()[0].handshake_done);
            EXPECT_EQ(server.records()[0].request_bytes, 0u);
        }
    }
}

}  // namespace
