// Stand-in for the HTTP control module: a JSON-over-HTTP server that calls
// the operations the service offers to its control module.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::api {

// Serves on 127.0.0.1 at flaskPort for the life of the service.
void startFlask(platform::Logger& logger, sharedState::Channels& channels);

}  // namespace pelk::vum::dak::api

extern "C" void pelk_vum_dak_api__startFlask(pelk::vum::dak::platform::Logger& logger,
                                             pelk::vum::dak::sharedState::Channels& channels);
