// The service entry: brings the service up and leaves it running in its
// threads.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::dak {

using platform::Logger;
using sharedState::Channels;

// The signature of the control module's startFlask.
using StartFlask = void(Logger& logger, Channels& channels);

void main();
void initDir(Logger& logger);
sharedState::Entry dataChannel();
// Live threads of the process as "[(MainThread, started), (Flask, started), …]".
std::string threadListing();

}  // namespace pelk::vum::dak::dak

// The host runs the entry by this name.
extern "C" void pelk_vum_dak_dak__main();
