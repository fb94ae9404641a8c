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
        // names like any other
        {"ch1", true},
        {"canal-01_hd", true},
        {"a.b", true},
        {"ffprobech1.json", true},
        {"canal-ção", true},
        {"main hd", true},
        {"a+b@c", true},
        {"a..b", true},
        {"trailing.", true},
        {"semi;colon", true},
        {"$(id)", true},
        // what could leave a folder or break a path
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"../etc", false},
        {"a/b", false},
        {"/abs", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"new\nline", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1\xc2\x85"
         "control",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(p::isIdentifier(c.text), c.ok) << "'" << p::escapeControls(c.text) << "'";
}

TEST(identifiers, CheckRefusesWithAClearError) {
    EXPECT_NO_THROW(p::checkIdentifier(Json("ch1"), "uid"));
    try {
        p::checkIdentifier(Json("../x"), "uid");
        FAIL() << "no error";
    } catch (const p::Error& e) {
        EXPECT_NE(std::string(e.what()).find("invalid uid '../x'"), std::string::npos) << e.what();
    }
    // The refused value is quoted with its control characters escaped.
    try {
        p::checkIdentifier(Json("a\nb"), "output name");
        FAIL() << "no error";
    } catch (const p::InvalidIdentifier& e) {
        EXPECT_NE(std::string(e.what()).find("invalid output name 'a\\nb'"), std::string::npos) << e.what();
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
        // a password holding unencoded "/", "#" or "@": the user part runs to the last "@" before the host
        {"rtsp://admin:PA/SS@host/live", "rtsp://admin:***@host/live"},
        {"rtsp://admin:PA#SS@10.0.0.7:554/live", "rtsp://admin:***@10.0.0.7:554/live"},
        {"rtsp://admin:a/b@c#d@host/x@y/z", "rtsp://admin:***@host/x@y/z"},
        {"rtsp://admin:PA/SS@host", "rtsp://admin:***@host"},
        // an "@" in the path or the query is no user part
        {"rtmp://host/app/a@b", "rtmp://host/app/a@b"},
        {"srt://h:9000?streamid=a@b", "srt://h:9000?streamid=a@b"},
        {"rtsp://u:pw@h/live?x=a@b", "rtsp://u:***@h/live?x=a@b"},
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

TEST(identifiersRedaction, RecordsAreRedactedAtEveryDepth) {
    const Json value = {{"name", "hd"},
                        {"vbitrate", 5},
                        {"push", Json::array({"rtmp://u:pw@cdn/live", {{"url", "srt://h:1?passphrase=abc"}}})}};
    EXPECT_EQ(p::redacted(value).dump(),
              R"({"name":"hd","vbitrate":5,"push":["rtmp://u:***@cdn/live",{"url":"srt://h:1?passphrase=***"}]})");
    EXPECT_EQ(p::redacted(Json(nullptr)), Json(nullptr));
}

TEST(identifiersRedaction, ControlCharactersAreWrittenOut) {
    EXPECT_EQ(p::escapeControls("UID = a\nERRO: forged\r\tx"), "UID = a\\nERRO: forged\\r\\tx");
    EXPECT_EQ(p::escapeControls(std::string("a\0b\x1b\x7f", 5)), "a\\x00b\\x1b\\x7f");
    EXPECT_EQ(p::escapeControls("c1 \xc2\x85, canal-ção \\ 'x'"), "c1 \\xc2\\x85, canal-ção \\ 'x'");
}
