// The transcoding flow: per output, its engine (CPU or GPU) and shape (audio
// and video, video only, audio only), and the runners for outputs with audio
// and video on the CPU (x264) and on NVIDIA GPUs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::encodeRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// A "transcoding" channel: per output in index order, its working values and
// exactly one runner.
void ffmpegRun(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

// One output with audio and video on the CPU.
void ffmpegRun_CPU(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                   const Json& mapFFmpeg, const Json& vBitrate, const Json& aBitrate, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& type, Logger& logger,
                   Channels& channels);

// The GPU decoder of a channel's input, from the stream list that its probe
// stored in the channel's entry.
//
// The codec word of the input's video stream: of every "Video" entry whose
// bracketed id is videoID, or whose id has no brackets, the last in list
// order; each that matched by its id logs its codec word. No value when
// nothing matches or the channel is not registered (no entry is created).
std::optional<std::string> findVideoCodec(const Json& uid, const Json& videoID, Logger& logger, Channels& channels);
// The CUVID decoder of a codec word; for no codec "h264_cuvid", with
// "ERRO: Set Video Decoder"; no value for a codec that has no CUVID decoder.
std::optional<std::string> setVideoDecoder(const std::optional<std::string>& codec, Logger& logger);
// The decoder's "deint" value of a deinterlace mode: "weave" 0, "bob" 1,
// "adaptive" 2; no value for any other mode or none.
std::optional<int> deintValue(const Json& deinterlaceMode);

// One output with audio and video on the GPU cuda_device (a text, or the integer 0).
void ffmpegRun_GPU(const ProbeResult& input, const Record& config, const Json& outFilename, const Json& mapFFmpeg,
                   const Json& vBitrate, const Json& aBitrate, std::size_t i, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& cuda_device,
                   const Json& type, Logger& logger, Channels& channels);

// Every output of the channel on the GPU, in one child.
void ffmpegRun_GPU_MultipleOutputs(const ProbeResult& input, const Record& config, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::encodeRun
