// The transcoding flow: per output, its engine (CPU or GPU) and shape (audio
// and video, video only, audio only), and the runners for outputs with audio
// and video on the CPU (x264) and on NVIDIA GPUs.
#pragma once

#include <cstddef>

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

// One output with audio and video on the GPU cuda_device (a text, or the integer 0).
void ffmpegRun_GPU(const ProbeResult& input, const Record& config, const Json& outFilename, const Json& mapFFmpeg,
                   const Json& vBitrate, const Json& aBitrate, std::size_t i, const Json& h, const Json& w,
                   const Json& f, const Json& vID, const Json& aID, const Json& pID, const Json& cuda_device,
                   const Json& type, Logger& logger, Channels& channels);

// Every output of the channel on the GPU, in one child.
void ffmpegRun_GPU_MultipleOutputs(const ProbeResult& input, const Record& config, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::encodeRun
