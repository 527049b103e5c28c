#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "collector.h"

namespace {

using velmora_collector::event;
using json = nlohmann::json;

event sample() {
    event e;
    e.tp = 1;
    e.forward_ip = "203.0.113.7";
    e.standard = {{"a", "appKey", "demo-app-key"}, {"b", "firstPartyCookie", "cookie"}, {"c", "sessionId", ""},
                  {"e", "eventType", "click"}};
    e.custom = {{"a_color", "red"}, {"m_size", "2"}};
    return e;
}

TEST(RenderJson, OneLineWithEveryPartOfTheEvent) {
    std::string line = velmora_collector::render_json(sample());
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.rfind("{\"tp\":1,\"forward_ip\":\"203.0.113.7\",\"standard\":{\"appKey\":", 0), 0u) << line;
    json j = json::parse(line);
    EXPECT_EQ(j["standard"]["sessionId"], "");
    EXPECT_EQ(j["standard"]["eventType"], "click");
    EXPECT_EQ(j["custom"], json({{"a_color", "red"}, {"m_size", "2"}}));
    EXPECT_EQ(j["problems"], json::array());

    event bare;
    bare.problems = {"empty payload"};
    j = json::parse(velmora_collector::render_json(bare));
    EXPECT_TRUE(j["forward_ip"].is_null());
    EXPECT_EQ(j["standard"], json::object());
    EXPECT_EQ(j["problems"], json({"empty payload"}));
}

TEST(RenderJson, AnyBytesGiveValidJsonWithoutRawControlBytes) {
    event e = sample();
    e.standard[0].value = "\x1b[31mred\x1b[0m\n\t\"\\";
    e.custom.push_back({"a_\xff\xfe", std::string("bad \xc3\x28 utf-8 \0 nul", 18)});
    std::string line = velmora_collector::render_json(e);
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
    json j = json::parse(line);
    EXPECT_EQ(j["standard"]["appKey"], "\x1b[31mred\x1b[0m\n\t\"\\");
    EXPECT_EQ(j["custom"]["a_\xEF\xBF\xBD\xEF\xBF\xBD"], std::string("bad \xEF\xBF\xBD( utf-8 \0 nul", 20));
}

TEST(RenderPretty, ShowsFieldsWithValuesCustomPropertiesAndProblems) {
    event e = sample();
    std::string text = velmora_collector::render_pretty(e);
    EXPECT_EQ(text,
              "event tp=1 forward_ip=\"203.0.113.7\"\n"
              "  standard fields: 3 with a value, 1 empty\n"
              "    a  appKey            \"demo-app-key\"\n"
              "    b  firstPartyCookie  \"cookie\"\n"
              "    e  eventType         \"click\"\n"
              "  custom properties: 2\n"
              "    \"a_color\"  \"red\"\n"
              "    \"m_size\"   \"2\"\n"
              "  problems: none\n");
    e.forward_ip.reset();
    e.standard[0].value = "\x1b[2J";
    e.problems = {"required field e (eventType) is empty"};
    text = velmora_collector::render_pretty(e);
    EXPECT_NE(text.find("forward_ip=(none)\n"), std::string::npos);
    EXPECT_NE(text.find("appKey            \"\\u001b[2J\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  problems: 1\n    - required field e (eventType) is empty\n"), std::string::npos);
}

TEST(ReplyBytes, OnePieceWithLengthAndConnectionClose) {
    EXPECT_EQ(velmora_collector::reply_bytes(200, "ok"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
    std::string refused = velmora_collector::reply_bytes(413, "too big\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
    EXPECT_NE(refused.find("Content-Length: 8\r\n"), std::string::npos);
}

TEST(ParseListenAddress, Ipv4AndPort) {
    auto a = velmora_collector::parse_listen_address("127.0.0.1:8080");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 8080);
    EXPECT_EQ(velmora_collector::parse_listen_address("0.0.0.0:0")->port, 0);
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":8080", "localhost:8080", "127.0.0.1:65536",
                            "127.0.0.1:80a", "127.0.0.1:-1", "[::1]:8080", "127.0.0.1:123456"})
        EXPECT_FALSE(velmora_collector::parse_listen_address(bad)) << bad;
    EXPECT_FALSE(velmora_collector::parse_listen_address(std::string("127.0.0.1\0x:80", 14)));
}

}  // namespace
