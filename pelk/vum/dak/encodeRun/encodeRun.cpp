/*
 * Routes a channel's outputs to the runners that transcode them, and holds the CPU runner for an
 * output with both audio and video. For one output after another, the flow reads rates, stream
 * ids, address, size and engine word, then picks a runner by engine and by which of the two rates
 * is zero. The choice is written into the channel's shared entry before the runner is called. Some
 * working values outlive an output, so the order of the outputs matters. The CPU runner gathers
 * its settings first, builds the FFmpeg options from them, and starts and registers the child
 * last.
 */
#include "pelk/vum/dak/encodeRun/encodeRun.hpp"

#include <optional>
#include <string>

#include "pelk/vum/dak/audioRun/audioRun.hpp"
#include "pelk/vum/dak/childStart/childStart.hpp"
#include "pelk/vum/dak/childStart/outputValues.hpp"
#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"
#include "pelk/vum/dak/sets/sets.hpp"
#include "pelk/vum/dak/videoRun/videoRun.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::at;
using platform::Error;
using platform::textForm;
using platform::textOf;

namespace {

bool isZero(const Json& rate) { return rate == Json(0); }

// The entry is shared state, so the write happens under the platform lock. The lock covers this
// one assignment only and is released before a runner starts.
void storeTypeRun(Channels& channels, const Json& uid, const char* typeRun) {
    sharedState::Entry entry = channels.at(textOf(uid));
    platform::locked([&] { entry->typeRun = typeRun; });
}

}  // namespace

void ffmpegRun(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels) {
    const Record& config = configFile;
    const ProbeResult& input = inputStream;
    const Json outputType = childStart::outputTypeOf(platform::snapshot(config));
    const Json uid = at(config, "uid");
    const Json nOutputs = childStart::outputsOf(config);
    // Both ids live outside the loop: an output whose ids are not read can run with those of an
    // earlier output. The program id, by contrast, starts afresh each time.
    Json videoID = "";
    Json audioID = "";
    logger.debug("FFmpeg Run");

    // Unset until their own step succeeds; a failing step keeps the value an
    // earlier output gave them.
    std::optional<Json> mapFFmpeg, w, h;
    childStart::EngineWords words;

    const std::size_t n = nOutputs.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Json output = at(nOutputs, i);
        const Json nameResolution = at(output, "name");
        const Json cuda_device = childStart::gpuIndexOf(output);
        // The output's own rates only choose the shape; the runners receive the rates under
        // "encode". With vbitrate 2500 and abitrate 0 on the output, the video-only runner is
        // called with encode.vbitrate, not with 2500.
        const Json vBitratePipe = rateOf([&] { return at(output, "vbitrate"); });
        const Json aBitratePipe = rateOf([&] { return at(output, "abitrate"); });
        const Json vBitrate = rateOf([&] { return at(at(output, "encode"), "vbitrate"); });
        const Json aBitrate = rateOf([&] { return at(at(output, "encode"), "abitrate"); });

        Json programID;
        if (childStart::programAndVideoIds(output, programID, videoID)) audioID = childStart::audioIdOf(output);

        childStart::mapStep(config, programID, logger, mapFFmpeg);

        const childStart::Publishing publishing = childStart::publishingOf(outputType, uid, nameResolution);
        // These references point into publishing, which must therefore live until the runner call
        // of this iteration has returned.
        const Json& f = publishing.f;
        const Json& outFilename = publishing.outFilename;

        childStart::scaleStep(config, i, logger, w, h);

        childStart::readEngineWords(output, words);
        const Json type = childStart::engineOf(words);
        logger.debug("type: " + textOf(type));

        // Asked for only in the branch that passes them on. An audio-only output takes no width or
        // height, so a scale step that left them unset does not matter to it.
        auto needMap = [&] { return need(mapFFmpeg, "stream map"); };
        auto needW = [&] { return need(w, "scale width"); };
        auto needH = [&] { return need(h, "scale height"); };
        if (platform::wordEquals(type, "GPU")) {
            // The audio rate is tested first, so an output with both rates 0 counts as video only.
            if (isZero(aBitratePipe)) {
                storeTypeRun(channels, uid, "videoonly");
                videoRun::ffmpegRun_GPU_VideoOnly(input, config, outFilename, needMap(), vBitrate, i, needH(), needW(),
                                                  f, videoID, programID, cuda_device, type, logger, channels);
            } else if (isZero(vBitratePipe)) {
                storeTypeRun(channels, uid, "audioonly");
                // Without video there is nothing to encode on the GPU, so this branch shares the
                // CPU audio runner and passes no GPU index.
                audioRun::ffmpegRun_CPU_AudioOnly(input, config, i, outFilename, needMap(), aBitrate, f, audioID,
                                                  programID, logger, channels);
            } else if (n > 1) {
                storeTypeRun(channels, uid, "packetizing");
                // This runner takes no output index because it gathers every output of the channel
                // itself. The loop must end after it: going on would launch the outputs that
                // follow a second time.
                ffmpegRun_GPU_MultipleOutputs(input, config, logger, channels);
                return;
            } else {
                storeTypeRun(channels, uid, "packetizing");
                ffmpegRun_GPU(input, config, outFilename, needMap(), vBitrate, aBitrate, i, needH(), needW(), f,
                              videoID, audioID, programID, cuda_device, type, logger, channels);
            }
        } else if (platform::wordEquals(type, "CPU")) {
            // There is no combined runner on this engine: with three CPU outputs the loop makes
            // three runner calls, one per output.
            if (isZero(aBitratePipe)) {
                storeTypeRun(channels, uid, "videoonly");
                videoRun::ffmpegRun_CPU_VideoOnly(input, config, i, outFilename, needMap(), vBitrate, needH(), needW(),
                                                  f, videoID, programID, type, logger, channels);
            } else if (isZero(vBitratePipe)) {
                storeTypeRun(channels, uid, "audioonly");
                audioRun::ffmpegRun_CPU_AudioOnly(input, config, i, outFilename, needMap(), aBitrate, f, audioID,
                                                  programID, logger, channels);
            } else {
                storeTypeRun(channels, uid, "packetizing");
                ffmpegRun_CPU(input, config, i, outFilename, needMap(), vBitrate, aBitrate, needH(), needW(), f,
                              videoID, audioID, programID, type, logger, channels);
            }
        }
        // Any other engine word has no runner: the next output follows.
    }
}

void ffmpegRun_CPU(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                   const Json& mapFFmpeg, const Json& vBitrate, const Json& aBitrate, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& type, Logger& logger,
                   Channels& channels) {
    (void)pID;  // the stream map carries the program where one is needed
    childStart::unlessRefused(logger, [&] {
        RunnerSettings s;
        // Must come first: the scheme, the interlace flag and the encoder used below are all read
        // from s.
        cpuRunnerSettings(config, i, type, logger, s);
        const std::string typePath = textOf(*s.typePath);
        const bool interlaced = *s.isInterlaced == Json(1);
        const Json encode = at(at(at(config, "pipes"), i), "encode");
        const Json vgop = at(encode, "vgop");
        // Wanted only for the refusal message, so a codec that cannot be read becomes null instead
        // of stopping the runner.
        const Json vcodecAsked = platform::orFallback(Json(nullptr), [&] { return at(encode, "vcodec"); });
        // The options from "vcodec" on; gop is the value of "g".
        auto addEncoder = [&](Json& options, const Json& gop) {
            const Json& encoder = need(s.encoder, "video encoder");
            // An empty name means that no encoder fits the codec. Throwing here leaves the runner
            // before startAndRegister, so no child is started for this output.
            if (encoder == Json(""))
                throw childStart::Refused("output '" + textForm(*s.nameResolution) + "' asks the video codec '" +
                                          textForm(vcodecAsked) + "', which has no CPU encoder");
            addEncoderOptions(options, s, encoder, gop, vBitrate, aBitrate, f, QualityOption::crf);
        };

        Json options = Json::object();
        std::optional<platform::OutputNode> node;
        if (typePath == "udp" || typePath == "srt") {
            if (typePath == "udp") multicastGroup(s);
            const StreamSelections streams = streamSelections(typePath, vID, aID, mapFFmpeg);
            const bool audioCopied = s.audioCodec && *s.audioCodec == Json("copy");
            // For udp and srt the scaling and deinterlacing travel in the options, and the node
            // below takes the plain input. Other schemes wrap the input in scaledVideo instead.
            // FFmpeg cannot filter a stream that it copies, hence the flag for copied audio.
            addGraphOptions(options, streams, interlaced ? "yadif" : "", "scale", w, h, audioCopied);
            addEncoder(options, vgop);
            node.emplace(platform::inputNodeOf(input), textOf(outFilename), std::move(options));
        } else {
            options["map"] = mapFFmpeg;
            // An RTSP input gets the fixed GOP of 60 frames; its `vgop` is read
            // all the same.
            addEncoder(options, typePath == "rtsp" ? Json(60) : vgop);
            node.emplace(
                scaledVideo(childStart::cpuInputNode(input, typePath), interlaced ? "yadif" : "", "scale", w, h),
                textOf(outFilename), std::move(options));
        }
        startAndRegister(*node, false, s, config, i, outFilename, logger, channels);
    });
}

}  // namespace pelk::vum::dak::encodeRun
