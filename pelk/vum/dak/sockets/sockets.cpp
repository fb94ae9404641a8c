#include "pelk/vum/dak/sockets/sockets.hpp"

namespace pelk::vum::dak::sockets {

void joinGroup(const Json&, const Json&, const sharedState::Pipe&, Logger&) { throw platform::NotBuilt("joinGroup"); }
void addMembership(const Json&, const Json&, const sharedState::Pipe&, Logger&) {
    throw platform::NotBuilt("addMembership");
}

}  // namespace pelk::vum::dak::sockets
