// The audio-only flow and runner: outputs that carry audio and no video,
// always encoded on the CPU. The transcoding dispatch calls the runner for its
// outputs without video.
#pragma once

#include <cstddef>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::audioRun {

using platform::Json;
using platform::Logger;
using platform::ProbeResult;
using platform::Record;
using sharedState::Channels;

// An "audioonly" channel: per output in index order, its working values and
// the runner.
void ffmpegRunAudioOnly(const Record& configFile, const ProbeResult& inputStream, Logger& logger, Channels& channels);

// One output's audio-only child: the received input node, its audio alone
// (for udp and srt inputs the stream aID, else the first audio stream of the
// program of mapFFmpeg, else the first audio stream; for other inputs
// mapFFmpeg), encoded at the bit rate aBitrate.
void ffmpegRun_CPU_AudioOnly(const ProbeResult& inputurl, const Record& config, std::size_t i, const Json& outFilename,
                             const Json& mapFFmpeg, const Json& aBitrate, const Json& f, const Json& aID,
                             const Json& pID, Logger& logger, Channels& channels);

}  // namespace pelk::vum::dak::audioRun
