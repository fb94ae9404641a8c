// The settings steps of the full runners: the values and log lines of a
// whole CPU run of them, the interlace flag, the interface address, the
// scheme and multicast group of the input URL, a guarded group that fails
// (its messages, and its values left as an earlier output set them), and the
// unguarded reads that end the runner.
#include <gtest/gtest.h>

#include "encoderun_fixture.hpp"
#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"

using namespace pelk::vum::dak;
using encodeRun::RunnerSettings;
using platform::Json;
using namespace vumdak::test;

TEST(RunnerSettings, TheCpuStepsInTheirOrder) {
    inSandbox([] {
        EncodeWorld w;
        auto config = channel({{"uri", "udp://239.1.1.1:5000"}}, Json::array({fullOutput("hd")}));
        RunnerSettings s;
        encodeRun::cpuRunnerSettings(config, 0, "CPU", w.logger(), s);
        EXPECT_EQ(s.path, Json("udp://239.1.1.1:5000"));
        EXPECT_EQ(s.typePath, Json("udp"));
        EXPECT_EQ(s.nameResolution, Json("hd"));
        EXPECT_EQ(s.audioCodec, Json("aac"));
        EXPECT_EQ(s.audioProfile, Json("aac_low"));
        EXPECT_EQ(s.videoCodec, Json("libx264"));
        EXPECT_EQ(s.encoder, Json("libx264"));
        EXPECT_EQ(s.videoProfile, Json("high"));
        EXPECT_EQ(s.videoLevel, Json(4.0));
        EXPECT_EQ(s.videoPreset, Json("veryfast"));
        EXPECT_EQ(s.audioQuality, Json("b"));
        EXPECT_EQ(s.videoQuality, Json(23));
        EXPECT_EQ(s.deinterlaceMode, Json(nullptr));
        EXPECT_EQ(s.isInterlaced, Json(0));
        EXPECT_EQ(s.addr, Json("127.0.0.1"));
        EXPECT_FALSE(s.ipMulticast.has_value());  // the udp form takes it itself
        const std::vector<std::string> expected = {"Input Audio Codec: mp4a.40.2",   "Audio Codec: aac",
                                                   "Input Video Codec: avc1.640028", "Video Codec: libx264",
                                                   "Input Video Preset: veryfast",   "Preset: veryfast",
                                                   "Input Audio Quality: cbr",       "Input Video Quality: 23"};
        EXPECT_EQ(w.lines(), expected);
        // The audio codec mapping also marks the channel's output target.
        EXPECT_EQ((*config)["out"][0]["acodec"], "mp4a.40.2");
    });
}

TEST(RunnerSettings, InterlaceFlagAndInterfaceAddress) {
    inSandbox([] {
        EncodeWorld w;
        sharedState::state().localAddr = "10.0.0.9";
        struct Mode {
            Json decode;  // null: the output has no decode record
            int isInterlaced;
        };
        const Mode modes[] = {
            {nullptr, 0},         {Json::object(), 0},       {{{"vmode", nullptr}}, 0},
            {{{"vmode", ""}}, 1}, {{{"vmode", "weave"}}, 1}, {{{"vmode", false}}, 1},
            {{{"vmode", 0}}, 1},
        };
        for (const auto& m : modes) {
            Json output = fullOutput("hd");
            output.erase("decode");
            if (!m.decode.is_null()) output["decode"] = m.decode;
            auto config = channel({{"uri", "/media/a.ts"}}, Json::array({output}));
            RunnerSettings s;
            encodeRun::startInterlaceFlag(s);
            encodeRun::readDeinterlaceMode(config, 0, s);
            encodeRun::interlaceFlag(s);
            EXPECT_EQ(s.isInterlaced, Json(m.isInterlaced)) << m.decode;
        }
        struct Address {
            Json in0;
            Json addr;
        };
        const Address addresses[] = {
            {{{"uri", "udp://239.1.1.1:5000"}}, "10.0.0.9"},
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", nullptr}}, "10.0.0.9"},
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", ""}}, ""},
            {{{"uri", "udp://239.1.1.1:5000"}, {"miface", "10.0.0.5"}}, "10.0.0.5"},
        };
        for (const auto& a : addresses) {
            RunnerSettings s;
            encodeRun::interfaceAddress(channel(a.in0, Json::array()), s);
            EXPECT_EQ(s.addr, a.addr) << a.in0;
        }
    });
}

TEST(RunnerSettings, SchemeAndMulticastGroupOfTheInputUrl) {
    struct Case {
        std::string uri;
        std::string typePath;
        std::string ipMulticast;  // "" when no group is taken
    };
    const Case cases[] = {
        {"udp://239.1.1.1:5000", "udp", "239.1.1.1"},
        {"udp://239.1.1.1?pkt_size=1316", "udp", "239.1.1.1?pkt_size=1316"},
        {"udp://@239.1.1.1:5000", "udp", "@239.1.1.1"},
        {"UDP://239.1.1.1:5000", "UDP", ""},
        {"/media/in.ts", "/media/in.ts", ""},
        {"srt://0.0.0.0:9000", "srt", ""},
    };
    for (const auto& c : cases) {
        RunnerSettings s;
        encodeRun::readInputUrl(channel({{"uri", c.uri}}, Json::array()), s);
        encodeRun::readScheme(s);
        EXPECT_EQ(s.typePath, Json(c.typePath)) << c.uri;
        if (c.typePath != "udp") continue;
        encodeRun::multicastGroup(s);
        EXPECT_EQ(s.ipMulticast, Json(c.ipMulticast)) << c.uri;
    }
}

TEST(RunnerSettings, AFailedGroupLeavesWhatAnEarlierOutputSet) {
    inSandbox([] {
        EncodeWorld w;
        auto config = channel({{"uri", "/media/a.ts"}}, Json::array({fullOutput("hd"), fullOutput("sd")}));
        RunnerSettings s;
        encodeRun::presetGroup(config, 0, "CPU", w.logger(), s);
        ASSERT_EQ(s.videoPreset, Json("veryfast"));
        // No preset exists for an engine word other than CPU and GPU.
        encodeRun::presetGroup(config, 1, "cpu", w.logger(), s);
        EXPECT_EQ(s.videoPreset, Json("veryfast"));
        EXPECT_TRUE(w.log.contains("ERRO: Set Video Preset"));
        // The other groups still map, to the empty values of that word.
        encodeRun::codecGroup(config, 1, "cpu", w.logger(), s, true);
        encodeRun::qualityGroup(config, 1, "cpu", w.logger(), s);
        EXPECT_EQ(s.encoder, Json(""));
        EXPECT_EQ(s.videoQuality, Json(""));
        EXPECT_EQ(s.audioQuality, Json("b"));
        EXPECT_EQ(w.count("ERRO: Set Audio e Video Codecs"), 0);

        // A value no step has set is refused where it is used.
        RunnerSettings fresh;
        EXPECT_THROW(encodeRun::need(fresh.videoPreset, "video preset"), platform::Error);
    });
}

TEST(RunnerSettings, UnguardedReadsEndTheRunner) {
    inSandbox([] {
        EncodeWorld w;
        struct Case {
            const char* what;
            platform::Record config;
        };
        auto noIn = channel({{"uri", "/media/a.ts"}}, Json::array({fullOutput("hd")}));
        noIn->erase("in");
        const Case cases[] = {
            {"no input list", noIn},
            {"no uri", channel({{"url", "/media/a.ts"}}, Json::array({fullOutput("hd")}))},
            {"a uri that is no text", channel({{"uri", 7}}, Json::array({fullOutput("hd")}))},
            {"no name", channel({{"uri", "/media/a.ts"}}, Json::array({fullOutput("hd", {{"name", nullptr}})}))},
            {"no output", channel({{"uri", "/media/a.ts"}}, Json::array())},
        };
        for (const auto& c : cases) {
            RunnerSettings s;
            EXPECT_THROW(encodeRun::cpuRunnerSettings(c.config, 0, "CPU", w.logger(), s), platform::Error) << c.what;
        }
        RunnerSettings s;
        encodeRun::readInputUrl(channel({{"uri", "udp:239.1.1.1"}}, Json::array()), s);
        EXPECT_THROW(encodeRun::multicastGroup(s), platform::Error);
        // Nothing of the mapping ran for a runner that could not read its input.
        EXPECT_EQ(w.lines(), std::vector<std::string>{});
    });
}

TEST(RunnerSettings, APerOutputValueIsReadOnlyWithinItsList) {
    // The widths of a channel of four outputs whose last two added none (their
    // scale step failed): the look-up gives what is there and refuses the
    // rest, never reading past the list's end.
    const Json widths = Json::array({1280, 640});
    for (std::size_t p = 0; p < widths.size(); ++p)
        EXPECT_EQ(&encodeRun::perOutputValue(widths, p, "width"), &widths[p]);
    const std::pair<Json, std::size_t> missing[] = {
        {widths, 2}, {widths, 3}, {Json::array(), 0}, {Json::array({5}), 1}, {Json(nullptr), 0}};
    for (const auto& [list, p] : missing) {
        try {
            // Used as the runner uses it: past the end, a read of memory
            // that is no entry.
            const std::string width = platform::textForm(encodeRun::perOutputValue(list, p, "width"));
            ADD_FAILURE() << "output " << p << " of " << list << " was read: " << width;
        } catch (const platform::Error& e) {
            EXPECT_EQ(std::string(e.what()), "no width for output " + std::to_string(p) + ": its settings step failed");
        }
    }
}
