/*
 * Checks how an input with its own options, an optional filter chain and a JSON object of output
 * options are rendered into one FFmpeg argument list. An InputNode feeds an OutputNode directly or
 * through a Stream; args() gives what the child process receives, while logText() gives the same
 * command with passphrases masked. Small helpers that read a URL's scheme, extend its query or
 * unpack a probe's result are checked alongside. The last test runs a rendered command and
 * measures the file it wrote, so it needs ffmpeg and ffprobe installed.
 */
#include "platform/command.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace p = pelk::vum::dak::platform;
using p::InputNode;
using p::Json;
using p::OutputNode;
using p::Stream;
using Args = std::vector<std::string>;

namespace {

InputNode udpNode() {
    return InputNode{"udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size=50000",
                     {{"re", std::nullopt}, {"dn", std::nullopt}}};
}

}  // namespace

TEST(commandBuilder, InputSideKeepsOptionOrderAndFlags) {
    // An option without a value (nullopt) becomes a bare flag. The flags stand on both sides of a
    // valued option here, so that grouping or sorting them would show.
    InputNode node{"rtsp://10.0.0.7/live", {{"dn", std::nullopt}, {"rtsp_transport", "tcp"}, {"re", std::nullopt}}};
    EXPECT_EQ(node.args(), (Args{"-dn", "-rtsp_transport", "tcp", "-re", "-i", "rtsp://10.0.0.7/live"}));
    EXPECT_EQ((InputNode{"/media/a.ts", {}}.args()), (Args{"-i", "/media/a.ts"}));
}

TEST(commandBuilder, WholeInputToOutputWithOrderedOptions) {
    Json options = Json::object();
    options["map"] = "a:0";
    options["vcodec"] = "copy";
    options["acodec"] = "copy";
    options["f"] = "flv";
    // Numbers are passed as text: -2 becomes the argument "-2", right after "-strict".
    options["strict"] = -2;
    options["vcodec"] = "libx264";  // a new value keeps its place
    options.erase("acodec");        // a removed name is dropped
    options["y"] = nullptr;         // a flag
    OutputNode out(udpNode(), "rtmp://127.0.0.1:1915/ch1/hd", options);
    EXPECT_EQ(out.args(), (Args{"ffmpeg", "-re", "-dn", "-i", udpNode().inputUrl, "-map", "a:0", "-vcodec", "libx264",
                                "-f", "flv", "-strict", "-2", "-y", "rtmp://127.0.0.1:1915/ch1/hd"}));
    // Input options stand before "-i"; the input is found in any list.
    EXPECT_EQ(p::inputArgument(out.args()), udpNode().inputUrl);
    EXPECT_EQ(p::inputArgument(OutputNode(InputNode{"/a.ts", {}}, "x.flv").args()), "/a.ts");
    // With no input options the list begins "ffmpeg", "-i", so the address stands at index 2.
    EXPECT_EQ(OutputNode(InputNode{"/a.ts", {}}, "x.flv").args()[2], "/a.ts");
    // A list without "-i" gives an empty string, not an error.
    EXPECT_EQ(p::inputArgument({"ffmpeg", "-y"}), "");
}

TEST(commandBuilder, FilterChainOnTheVideoStream) {
    InputNode node{"rtsp://10.0.0.7/live?overrun_nonfatal=1&fifo_size=9", {{"dn", std::nullopt}}};
    // Each filter reads the label the one before it wrote: [0:v] goes through yadif to [s0], then
    // through scale to [s1], and the output maps that last label.
    Stream chain = Stream::video(node).filter("yadif", {}, {{"mode", 1}}).filter("scale", {}, {{"w", 1280}, {"h", -1}});
    EXPECT_EQ(chain.graph(), "[0:v]yadif=mode=1[s0];[s0]scale=w=1280:h=-1[s1]");
    // The "map" given here does not replace the chain's own "-map [s1]": both are in the list, the
    // chain's first.
    Json options = {{"rtsp_transport", "tcp"}, {"map", "a:0"}, {"b:v", 3000000}};
    OutputNode out(chain, "udp://224.2.2.10:9000", options);
    EXPECT_EQ(out.args(), (Args{"ffmpeg", "-dn", "-i", node.inputUrl, "-filter_complex",
                                "[0:v]yadif=mode=1[s0];[s0]scale=w=1280:h=-1[s1]", "-map", "[s1]", "-rtsp_transport",
                                "tcp", "-map", "a:0", "-b:v", "3000000", "udp://224.2.2.10:9000"}));

    // One filter, positional arguments, values that FFmpeg would split on.
    EXPECT_EQ(Stream::audio(node).filter("volume", {0.5}).graph(), "[0:a]volume=0.5[s0]");
    // In the argument itself two backslashes precede the colon and the equals sign, since FFmpeg
    // unescapes once for the graph and once more for the filter's options.
    EXPECT_EQ(Stream::video(node).filter("drawtext", {}, {{"text", "a:b=c"}}).graph(),
              "[0:v]drawtext=text=a\\\\:b\\\\=c[s0]");
    // A selected kind without filters is mapped by its selector.
    EXPECT_EQ(OutputNode(Stream::video(node), "o.ts").args(),
              (Args{"ffmpeg", "-dn", "-i", node.inputUrl, "-map", "0:v", "o.ts"}));
}

TEST(commandBuilder, RefusesOptionValuesThatAreNoSingleValue) {
    OutputNode out(udpNode(), "o.ts", Json{{"map", Json::array({"0:v", "0:a"})}});
    // An array as a value is accepted by the constructor and refused when the arguments are
    // rendered; options that are no object at all are refused at construction.
    EXPECT_THROW(out.args(), p::Error);
    EXPECT_THROW(OutputNode(udpNode(), "o.ts", Json::array()), p::Error);
}

TEST(commandBuilder, LogTextRedactsSecretsTheChildGetsThem) {
    InputNode node{"srt://0.0.0.0:9000?passphrase=verysecret123&mode=listener", {{"re", std::nullopt}}};
    OutputNode out(node, "rtmp://127.0.0.1:1915/ch1/hd", Json{{"f", "flv"}});
    EXPECT_EQ(out.logText(),
              "ffmpeg -re -i srt://0.0.0.0:9000?passphrase=***&mode=listener -f flv "
              "rtmp://127.0.0.1:1915/ch1/hd");
    EXPECT_EQ(node.logText(), "-re -i srt://0.0.0.0:9000?passphrase=***&mode=listener");
    // The address after "ffmpeg", "-re", "-i" keeps its passphrase: masking applies to the log
    // text alone.
    EXPECT_EQ(out.args()[3], node.inputUrl);

    // A probe's result is a node, a string or nothing. Each has its log text, but inputNodeOf
    // throws unless it holds a node.
    EXPECT_EQ(p::logText(p::ProbeResult{node}), node.logText());
    EXPECT_EQ(p::logText(p::ProbeResult{std::string()}), "");
    EXPECT_EQ(p::logText(p::ProbeResult{}), "None");
    EXPECT_EQ(p::inputNodeOf(p::ProbeResult{node}).inputUrl, node.inputUrl);
    EXPECT_THROW(p::inputNodeOf(p::ProbeResult{std::string()}), p::Error);
    EXPECT_THROW(p::inputNodeOf(p::ProbeResult{}), p::Error);
}

TEST(commandBuilder, UrlHelpers) {
    struct Case {
        std::string url, scheme;
        bool local;
    };
    // The scheme is the text before the first colon, or the whole string without one. So
    // "/media/a:b.ts" yields "/media/a" and must still count as local, while "UDP" keeps its case
    // and must not.
    const Case cases[] = {
        {"udp://239.1.1.1:5000", "udp", false},       {"srt://:9000", "srt", false},
        {"rtsp://10.0.0.7/live", "rtsp", false},      {"http://h/a.m3u8", "http", false},
        {"/media/clip.mp4", "/media/clip.mp4", true}, {"clip.ts", "clip.ts", true},
        {"file:/media/clip.mp4", "file", true},       {"/media/a:b.ts", "/media/a", true},
        {"UDP://239.1.1.1:5000", "UDP", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::schemeOf(c.url), c.scheme) << c.url;
        EXPECT_EQ(p::isLocalMedia(c.url), c.local) << c.url;
    }
    EXPECT_EQ(p::appendQuery("srt://h:1", "mode=listener"), "srt://h:1?mode=listener");
    EXPECT_EQ(p::appendQuery("srt://h:1?passphrase=x", "mode=listener"), "srt://h:1?passphrase=x&mode=listener");
}

TEST(commandBuilder, StartsTheRenderedCommand) {
    vumdak::test::TempDir dir;
    InputNode node{"testsrc=size=64x48:rate=10", {{"f", "lavfi"}}};
    // Five frames of a 64x48 test picture are scaled to 32x16, which the probe below reads back as
    // "32,16,5".
    OutputNode out(Stream::video(node).filter("scale", {}, {{"w", 32}, {"h", 16}}), dir / "out.mp4",
                   Json{{"frames:v", 5}, {"y", nullptr}});
    auto child = out.runAsync({.pipeStdin = true, .pipeStdout = false, .quiet = true});
    ASSERT_GT(child->pid(), 0);
    EXPECT_GE(child->stdinFd(), 0);
    EXPECT_EQ(child->args(), out.args());
    EXPECT_EQ(child->wait(), 0);

    p::StartOptions probe;
    probe.args = {
        "ffprobe", "-v",      "error",        "-select_streams", "v", "-show_entries", "stream=width,height,nb_frames",
        "-of",     "csv=p=0", dir / "out.mp4"};
    probe.out = p::Redirect::file(dir / "size.txt", false);
    // Waiting for ffprobe to end ensures that its report is complete before it is read.
    p::ChildProcess::start(probe)->wait();
    EXPECT_EQ(vumdak::test::readFile(dir / "size.txt"), "32,16,5\n");

    OutputNode missing(node, dir / "x.mp4");
    // A program that cannot be run makes runAsync throw, so the caller gets no child to wait for.
    missing.program = "/nonexistent/ffmpeg";
    EXPECT_THROW(missing.runAsync(), p::Error);
}
