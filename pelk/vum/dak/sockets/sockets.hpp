// Multicast group membership held for the life of one child.
#pragma once

#include "pelk/vum/dak/sharedState/sharedState.hpp"

namespace pelk::vum::dak::sockets {

using platform::Json;
using platform::Logger;

// Starts a "JoinGroup" thread that holds the membership of multicastGroup on
// ipInterface while subProc runs; returns at once. The thread's local port,
// 55555 plus the number of membership threads, is fixed when it is appended
// to `threadsJoins`, so threads registered at the same time never share one.
void joinGroup(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc, Logger& logger);
// The body of a membership thread, for a thread that was not started by
// joinGroup: its port counts the membership threads at the moment it begins.
void addMembership(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc,
                   Logger& logger);

// Local ports are this plus the number of membership threads.
inline constexpr long long basePort = 55555;

}  // namespace pelk::vum::dak::sockets
