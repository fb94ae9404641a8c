// The video-only flow and runners: outputs that carry video and no audio,
// encoded on the CPU (x264) or on an NVIDIA GPU. The transcoding dispatch
// calls the two runners for its outputs without audio.
#pragma once

#include <cstddef>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::videoRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// A "videoonly" channel: per output in index order, its working values and
// one runner.
void ffmpegRunVideoOnly(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

// One output's video-only child on the CPU: the received input node, its
// video alone (for udp and srt inputs the stream videoID, else the program of
// mapFFmpeg, else the first video stream), deinterlaced by yadif when the
// output names any mode, scaled to w by h and encoded by x264.
void ffmpegRun_CPU_VideoOnly(const ProbeResult& input, const Record& config, std::size_t i, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& vBitrate, const Json& h, const Json& w, const Json& f,
                             const Json& videoID, const Json& programID, const Json& type, Logger& logger,
                             Channels& channels);

// One output's video-only child on the GPU cuda_device (a text, or the
// integer 0): an input node of its own, decoded by the CUVID decoder of the
// probed video codec, scaled by scale_npp and encoded by NVENC; the received
// input node is not used.
void ffmpegRun_GPU_VideoOnly(const ProbeResult& input, const Record& config, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& vBitrate, std::size_t i, const Json& h, const Json& w,
                             const Json& f, const Json& videoID, const Json& programID, const Json& cuda_device,
                             const Json& type, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::videoRun
