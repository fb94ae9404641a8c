// Multicast group membership held for the life of one child.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::sockets {

using platform::Json;
using platform::Logger;

// Starts a "JoinGroup" thread that holds the membership of multicastGroup on
// ipInterface while subProc runs; returns at once.
void joinGroup(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc, Logger& logger);
// The body of a membership thread.
void addMembership(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc,
                   Logger& logger);

}  // namespace pelk::vum::dak::sockets
