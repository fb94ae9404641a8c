#include "platform/identifiers.hpp"

#include <gtest/gtest.h>

namespace p = pelk::vum::dak::platform;
using p::Json;

TEST(identifiers, WhatMayBecomeAFileName) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"ch1", true},        {"canal-01_hd", true}, {"a.b", true},         {"ffprobech1.json", true},
        {"", false},          {".", false},          {"..", false},         {"../etc", false},
        {"a/b", false},       {"/abs", false},       {"a..b", false},       {".hidden", false},
        {"trailing.", false}, {"with space", false}, {"semi;colon", false}, {"new\nline", false},
        {"ação", false},      {"a*b", false},        {"$(id)", false},      {"a\\b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p::isIdentifier(c.text), c.ok) << "'" << c.text << "'";
}

TEST(identifiers, CheckRefusesWithAClearError) {
    EXPECT_NO_THROW(p::checkIdentifier(Json("ch1"), "uid"));
    try {
        p::checkIdentifier(Json("../x"), "uid");
        FAIL() << "no error";
    } catch (const p::Error& e) {
        EXPECT_NE(std::string(e.what()).find("invalid uid '../x'"), std::string::npos) << e.what();
    }
    // A value that is no text (a number, null) is refused too.
    EXPECT_THROW(p::checkIdentifier(Json(7), "uid"), p::Error);
    EXPECT_THROW(p::checkIdentifier(Json(), "uid"), p::Error);
}

TEST(identifiers, ChannelRecordUidAndOutputNames) {
    Json good = {{"uid", "ch1"}, {"pipes", {{{"name", "hd"}}, {{"name", "sd"}}, {{"vbitrate", 1}}}}};
    EXPECT_NO_THROW(p::checkChannelIdentifiers(good));
    EXPECT_NO_THROW(p::checkChannelIdentifiers(Json{{"uid", "ch1"}}));

    Json badName = good;
    badName["pipes"][1]["name"] = "../../www";
    EXPECT_THROW(p::checkChannelIdentifiers(badName), p::Error);
    Json badUid = good;
    badUid["uid"] = "a/b";
    EXPECT_THROW(p::checkChannelIdentifiers(badUid), p::Error);
    EXPECT_THROW(p::checkChannelIdentifiers(Json{{"pipes", Json::array()}}), p::Error);  // no uid at all
}

TEST(identifiersRedaction, SecretsOfUrlsBecomeStars) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // passphrase and password query values
        {"srt://0.0.0.0:9000?passphrase=verysecret123&mode=listener",
         "srt://0.0.0.0:9000?passphrase=***&mode=listener"},
        {"srt://h:9000?mode=caller&passphrase=verysecret123", "srt://h:9000?mode=caller&passphrase=***"},
        {"srt://h:9000?mode=caller&password=pw&latency=200", "srt://h:9000?mode=caller&password=***&latency=200"},
        {"http://h/p?Passphrase=X", "http://h/p?Passphrase=***"},
        // password of the user part
        {"rtsp://user:pw@10.0.0.7/live", "rtsp://user:***@10.0.0.7/live"},
        {"rtmp://u:p@ss@host/app", "rtmp://u:***@host/app"},
        {"rtsp://user:pw@10.0.0.7:554/live?passphrase=x", "rtsp://user:***@10.0.0.7:554/live?passphrase=***"},
        // nothing secret: unchanged
        {"rtmp://u@host/app", "rtmp://u@host/app"},
        {"udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=50000",
         "udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=50000"},
        {"rtsp://10.0.0.7/live", "rtsp://10.0.0.7/live"},
        {"/media/clip.mp4", "/media/clip.mp4"},
        {"-rtsp_transport", "-rtsp_transport"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(p::redactUrl(c.in), c.out) << c.in;
}

TEST(identifiersRedaction, ArgumentListsAreJoinedAndEachArgumentRedacted) {
    EXPECT_EQ(p::redactArgs({"ffmpeg", "-i", "srt://h:1?passphrase=abcdefghij&mode=listener", "-f", "flv",
                             "rtmp://user:pw@127.0.0.1:1915/ch1/hd"}),
              "ffmpeg -i srt://h:1?passphrase=***&mode=listener -f flv rtmp://user:***@127.0.0.1:1915/ch1/hd");
    EXPECT_EQ(p::redactArgs({}), "");
}
