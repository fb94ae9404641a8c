#include "pelk/vum/dak/srs/srs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/guard.hpp"

namespace pelk::vum::dak::srs {

using platform::Error;

void startSRS(Logger& logger) {
    logger.debug("Iniciando Server SRS");
    platform::guard(logger, "ERRO: Server SRS", [&] {
        platform::StartOptions o;
        o.args = {"objs/srs", "-c", "conf/server.conf"};
        o.cwd = platform::textOf(sharedState::state().pathSRS);
        platform::ChildProcess::start(o)->wait();
    });
}

namespace {

// Whether something accepts connections on 127.0.0.1:port within a second.
bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p {fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int checkSRS(Logger& logger) {
    int numberLines = 0;
    platform::guard(logger, "ERRO: Run ps aux", [&] { platform::runShell("ps aux | grep srs >> srs/checkSRS.txt"); });
    platform::guard(logger, "ERRO: Read Files SRS", [&] {
        std::ifstream f("srs/checkSRS.txt");
        if (!f) throw Error("cannot open srs/checkSRS.txt");
        std::string line;
        while (std::getline(f, line)) ++numberLines;
        f.close();
        if (!std::filesystem::remove("srs/checkSRS.txt")) throw Error("cannot remove srs/checkSRS.txt");
    });
    // The listing always holds the lines of its own shell and grep, so its
    // length tells nothing about the server; the server runs when its RTMP
    // port takes connections.
    (void)numberLines;
    return portAccepts(rtmpPort) ? 1 : 0;
}

void createMasterPlaylist(const Record&, Logger&) { throw platform::NotBuilt("createMasterPlaylist"); }

}  // namespace pelk::vum::dak::srs
