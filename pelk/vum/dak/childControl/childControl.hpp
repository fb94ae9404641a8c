// Listing and stopping of the registered FFmpeg children.
#pragma once

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childControl {

using platform::Json;
using platform::Logger;

// Prints "PID: ", "INPUT: " and "OUTPUT: " lines for every registered child
// that still runs, on standard output.
void listPipesPIDS(Logger& logger);
// As listPipesPIDS, and gives what it printed: [{"pid", "input", "output"}].
Json listedPipes(Logger& logger);
// Kills each named child after its descendants and unregisters it. The DVR
// recorders named are asked to close their segments first, while whatever
// they read still runs: the other children named, whatever the order of the
// ids, are killed once the recorders have ended or their one shared grace is
// over, and the recorders still running then are killed. A failure (an id
// whose child has ended meanwhile) is thrown once every other child named
// is stopped. Every child stopped has ended and been collected on return. A
// child that another stop is ending is ended with it: this stop waits for
// the same grace and the same kill. Gives the ids that named a child it
// stopped, each once, in the order given.
Json ffmpegStopPid(const Json& pipePid, Logger& logger);
// Kills every registered child (not its descendants), removes the files named
// after each one's last argument and keeps the handles. The DVR recorders are
// asked to close their segments first, and the other children killed once
// they have ended (or their grace is over), so that none has lost its input.
// Every child killed has ended and been collected on return.
void ffmpegStopAll(Logger& logger);

// How long a DVR recorder is given, after SIGINT, to close the segment it is
// writing before it receives SIGKILL.
inline constexpr auto recorderGrace = dvr::recorderGrace;

}  // namespace pelk::vum::dak::childControl
