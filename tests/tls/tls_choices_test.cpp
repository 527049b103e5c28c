// What the client offers in TLS, under an OpenSSL configuration that lists
// P-384 first (GROUPS_OPENSSL_CONF, set before OpenSSL reads any): X25519
// unless told to keep the configuration's groups, psk_ke only when asked,
// and the collector's certificate verified whatever is chosen.  And a reply
// whose records arrive together is read from what the connection already
// holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "delivery/exchange_machine.h"
#include "dispatch/dispatcher.h"
#include "tls_server.h"
#include "tls_support.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::exchange_machine;
using velmora_detail::failed_step;
using velmora_detail::tls_choices;
using velmora_test::credential;
using velmora_test::tls_mode;
using velmora_test::tls_server;
using velmora_test::tls_server_options;

const bool groups_config = [] { return ::setenv("OPENSSL_CONF", GROUPS_OPENSSL_CONF, 1) == 0; }();

const std::string dhe_only("\x01", 1);
const std::string dhe_and_ke("\x01\x00", 2);

// One exchange to `server` with `how`, driven to its end on this thread.
velmora_detail::exchange_outcome exchange_once(const tls_server& server, const tls_choices& how,
                                               bool whole_status_line = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string body = "body";
    exchange_machine m(server.endpoint(), a, 5000ms, body.data(), static_cast<std::int32_t>(body.size()), nullptr, 1);
    m.use_tls(how);
    if (whole_status_line) m.read_whole_status_line();
    velmora_detail::run_to_end(m, -1);
    return m.outcome();
}

struct choice_case {
    const char* name;
    tls_choices how;
    int group;              // what the full handshake and the resumed one use
    std::string psk_modes;  // what the resumed ClientHello offers
};

class TlsChoices : public testing::TestWithParam<choice_case> {};

TEST_P(TlsChoices, OfferWhatWasChosenAndResume) {
    ASSERT_TRUE(groups_config);
    const choice_case& c = GetParam();
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    so.allow_psk_ke = true;
    tls_server server(so);
    for (int i = 0; i < 2; ++i) {
        auto o = exchange_once(server, c.how);
        ASSERT_EQ(o.failed, failed_step::none) << "exchange " << i;
    }
    ASSERT_TRUE(server.wait_for_records(2, 5s));
    const auto records = server.records();
    EXPECT_FALSE(records[0].resumed);
    EXPECT_TRUE(records[1].resumed);
    EXPECT_EQ(records[0].group, c.group);
    EXPECT_EQ(records[1].psk_modes, c.psk_modes);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, TlsChoices,
    testing::Values(choice_case{"LibraryGroups", {}, NID_X25519, dhe_only},
                    choice_case{"SystemGroups", {true, false}, NID_secp384r1, dhe_only},
                    choice_case{"PskKe", {false, true}, NID_X25519, dhe_and_ke},
                    choice_case{"SystemGroupsAndPskKe", {true, true}, NID_secp384r1, dhe_and_ke}),
    [](const testing::TestParamInfo<choice_case>& p) { return std::string(p.param.name); });

// Whatever is chosen, a full handshake checks the certificate's name.
TEST(TlsChoices, EveryChoiceVerifiesTheCollector) {
    const credential other = velmora_test::server_credential(velmora_test::test_ca(), "DNS:other.example");
    tls_server_options so;
    so.identity = &other;
    so.allow_psk_ke = true;
    tls_server server(so);
    for (const tls_choices how : {tls_choices{}, tls_choices{true, false}, tls_choices{false, true}, tls_choices{true, true}}) {
        auto o = exchange_once(server, how);
        EXPECT_EQ(o.failed, failed_step::tls) << how.system_groups << how.resume_without_key_exchange;
        EXPECT_EQ(o.tls_verify, X509_V_ERR_IP_ADDRESS_MISMATCH);
    }
}

// The dispatcher's options reach its exchanges.
TEST(TlsChoices, TheDispatchersOptionsChoose) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    so.allow_psk_ke = true;
    tls_server server(so);
    velmora_dispatcher::options opt;
    opt.tls_system_groups = true;
    opt.tls_resume_without_key_exchange = true;
    auto d = velmora_dispatcher_access::start(server.endpoint(), opt);
    ASSERT_NE(d, nullptr);
    const velmora::property_map e{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(d->submit(e, nullptr, 1), velmora_dispatcher::accepted);
        ASSERT_TRUE(d->flush(10s));
    }
    d->shutdown(1s);
    ASSERT_TRUE(server.wait_for_records(2, 5s));
    const auto records = server.records();
    EXPECT_EQ(records[0].group, NID_secp384r1);
    EXPECT_TRUE(records[1].resumed);
    EXPECT_EQ(records[1].psk_modes, dhe_and_ke);
}

// The reply's two records come in one segment, and the server then waits for
// the client: the second is read from the bytes already received, not
// waited for on a socket that stays quiet.
TEST(TlsChoices, RecordsThatArriveTogetherAreReadWithoutWaiting) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server_options so;
    so.identity = &id;
    so.mode = tls_mode::status_line_split_keep_open;
    tls_server server(so);
    for (int i = 0; i < 2; ++i) {  // a full handshake, then a resumed one
        auto o = exchange_once(server, {}, true);
        EXPECT_EQ(o.failed, failed_step::none) << "exchange " << i << ", error " << o.error;
        EXPECT_EQ(o.result, static_cast<std::int32_t>(so.reply.size())) << "exchange " << i;
    }
}

}  // namespace
