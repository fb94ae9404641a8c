#include "pelk/vum/dak/sockets/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/guard.hpp"

namespace pelk::vum::dak::sockets {

using platform::Error;

namespace {

// The socket of one membership; closing it also ends the membership.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw Error(std::string("cannot create a UDP socket: ") + std::strerror(errno));
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

in_addr addressOf(const std::string& text) {
    in_addr address{};
    if (::inet_aton(text.c_str(), &address) == 0) throw Error("'" + text + "' is no IPv4 address");
    return address;
}

// Seconds to wait between two polls of the child. A value of zero or less
// would poll and log without pause; such a value waits one second.
std::chrono::duration<double> joinPause() {
    Json timeJoin = platform::locked([] { return sharedState::state().timeJoin; });
    if (!timeJoin.is_number()) throw Error("timeJoin " + platform::textForm(timeJoin) + " is no number of seconds");
    double seconds = timeJoin.get<double>();
    return std::chrono::duration<double>(seconds > 0 ? seconds : 1.0);
}

void holdMembership(const std::string& group, const Json& ipInterface, const sharedState::Pipe& subProc, Logger& logger,
                    long long port) {
    try {
        if (port > 65535) throw Error("port " + std::to_string(port) + " is above 65535");
        Socket socket;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw Error("cannot bind port " + std::to_string(port) + ": " + std::strerror(errno));

        ip_mreq request{};
        request.imr_multiaddr = addressOf(group);
        request.imr_interface = addressOf(platform::textOf(ipInterface));
        if (::setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
            throw Error("cannot join: " + std::string(std::strerror(errno)));
        logger.debug("Join Group: " + group);

        while (!subProc->poll()) {
            logger.debug("Join Group: " + group);
            std::this_thread::sleep_for(joinPause());
        }

        ::setsockopt(socket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        logger.debug("Leave Group: " + group);
    } catch (...) {
        // The child runs on without the membership; say so, since nothing retries.
        logger.debug("ERRO: Join Group: " + group + ": " + platform::currentError());
    }
}

}  // namespace

void joinGroup(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc, Logger& logger) {
    std::string group = platform::textOf(multicastGroup);
    logger.debug("Chamando thread Join Group: " + group);
    auto port = std::make_shared<long long>(0);
    auto thread = platform::ServiceThread::create("JoinGroup", [group, ipInterface, subProc, &logger, port] {
        holdMembership(group, ipInterface, subProc, logger, *port);
    });
    // The count includes this thread and is taken in the same step as the
    // append, so two channel starts at the same time get different ports.
    *port = basePort + static_cast<long long>(sharedState::state().threadsJoins.appendCounted(thread));
    thread->start();
}

void addMembership(const Json& multicastGroup, const Json& ipInterface, const sharedState::Pipe& subProc,
                   Logger& logger) {
    holdMembership(platform::textOf(multicastGroup), ipInterface, subProc, logger,
                   basePort + static_cast<long long>(sharedState::state().threadsJoins.size()));
}

}  // namespace pelk::vum::dak::sockets
