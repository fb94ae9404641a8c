// The common start and registration of every runner's FFmpeg child: the
// guarded start that puts the child into `pipes` (and, for a multicast input,
// holds the group for it), and the registration with its channel.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "platform/command.hpp"

namespace pelk::vum::dak::childStart {

using platform::Json;
using platform::Logger;
using platform::Record;
using sharedState::Channels;
using sharedState::Pipe;

// What a runner starts: returns the child once its process exists, throws
// when it cannot be started.
using StartStep = std::function<Pipe()>;
// A step that follows the append to `pipes` inside the same guard.
using AfterStart = std::function<void(const Pipe&)>;

// An output that FFmpeg would refuse as its command stands (a codec that has
// no encoder on the engine, a program that selects no stream), found while
// its command is built. It is that output's failure alone, as a child that
// could not be started: no child, one error line, and the flow goes on.
class Refused : public platform::Error {
public:
    using platform::Error::Error;
};

// Runs a runner's work; a refusal inside it logs "ERRO: FFmpeg Run Async"
// and writes its reason to standard error ("vum-dak: FFmpeg Run Async: "
// and the reason), and the runner returns normally with nothing started. Any
// other failure passes through.
void unlessRefused(Logger& logger, const std::function<void()>& work);

// An output that a child serves: its index in the record's `pipes`, the
// address it is published at (also the source of its recorder) and its name.
struct OutputTriple {
    std::size_t index;
    Json outFilename;
    Json nameResolution;
};

// How a runner's child runs: its standard input piped (FFmpeg stops at a
// "q" there), its standard output piped when asked, and quiet as the
// service's settings say at this moment.
platform::RunFlags runFlags(bool pipeStdout = false);

// The input node of a CPU runner's child. An RTSP input is read over TCP, as
// its probe was; the transport is an option of the input, since after "-i"
// FFmpeg would take it for the output and ignore it.
platform::InputNode cpuInputNode(const platform::ProbeResult& input, const std::string& typePath);

// The guarded start of the transcoding, video-only and audio-only runners:
// starts the child, appends it to `pipes` and, when typePath is "udp", holds
// the group ipMulticast on the interface addr while the child runs. The first
// failure logs "ERRO: FFmpeg Run Async" once and skips the rest. Returns the
// child whenever it started, else no child.
Pipe startChild(const StartStep& startStep, const Json& typePath, const Json& ipMulticast, const Json& addr,
                Logger& logger);

// The same guarded start with the runner's own step after the append (none
// for the pass-through runner, the playlist write of the file loop) and its
// own failure message.
Pipe startGuarded(const StartStep& startStep, const AfterStart& afterStart, const std::string& failureMessage,
                  Logger& logger);

// Registers a started child with its channel: its id into the entry's
// `pidList`, "UID: <uid>, PID: <pid>", the master playlist rewritten, and a
// recorder for each served output whose `dvr` is on. Nothing for no child.
// Guards nothing: a failure reaches the runner with the child registered.
void registerChild(const Record& configFile, Channels& channels, Logger& logger, const Pipe& subProc,
                   const std::vector<OutputTriple>& outputs);

}  // namespace pelk::vum::dak::childStart
