// Listing and stopping of the registered FFmpeg children.
#pragma once

#include <chrono>

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::childControl {

using platform::Json;
using platform::Logger;

// Prints "PID: ", "INPUT: " and "OUTPUT: " lines for every registered child
// that still runs, on standard output.
void listPipesPIDS(Logger& logger);
// As listPipesPIDS, and gives what it printed: [{"pid", "input", "output"}].
Json listedPipes(Logger& logger);
// Kills each named child after its descendants and unregisters it. A DVR
// recorder is asked to close its segment first; the recorders named share
// one grace, at whose end those still running are killed, also when a later
// id fails. Every child stopped has ended and been collected on return.
void ffmpegStopPid(const Json& pipePid, Logger& logger);
// Kills every registered child (not its descendants), removes the files named
// after each one's last argument and keeps the handles. The DVR recorders are
// asked to close their segments first, and the other children killed once
// they have ended (or their grace is over), so that none has lost its input.
// Every child killed has ended and been collected on return.
void ffmpegStopAll(Logger& logger);

// How long a DVR recorder is given, after SIGINT, to close the segment it is
// writing before it receives SIGKILL. Stops that come while a recorder's
// grace runs wait for the same grace and send it no second SIGINT.
inline constexpr std::chrono::seconds recorderGrace{5};

}  // namespace pelk::vum::dak::childControl
