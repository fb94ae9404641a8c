// The channel start and its dispatch by run type, and the listing of the
// running FFmpeg processes.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::transcoder {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;

// A start refused before anything is probed, written or started: a value of
// the request cannot be started as it was given.
class RefusedStart : public platform::Error {
public:
    using platform::Error::Error;
};

// Refuses (RefusedStart) a numberOfPipes that is no integer or is larger than
// the channel's outputs, and unsafe names (platform::InvalidIdentifier),
// before anything starts. A start that fails once children of this start run
// still stores the settings and the status records, so that the monitors
// see the channel, and then passes its error on.
void initFlow(const Record& newStream, const Json& newUid, const Json& statusProc, const Json& numberOfPipes,
              const Json& typeRun, Logger& logger, Channels& channels);
void apiVumDak(const Record& stream, const Json& uid, const Json& typeRun, Logger& logger, Channels& channels);
// Whether the media server was running at the latest initFlow of the calling
// thread (false: that start started the server instead of the channel).
bool srsWasRunning();
// Why the media-server check of that start could not test the server's port
// (no descriptor left); empty when it tested it. Such a check says nothing of
// the server, so that start neither starts the server nor the channel, and
// its answer names this cause.
std::string srsCheckFailure();
// The ids of the running ffmpeg processes, as texts.
Json callpidof(const Json& fileName, Logger& logger);

}  // namespace pelk::vum::dak::transcoder
