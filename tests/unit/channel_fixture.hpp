// A channel's surroundings for the tests of the channel start and the
// runners: a working folder with the service's folders, a media-server
// installation folder for the playlists, the shared settings the runners read,
// a channel registry and a captured log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pelk/vum/dak/sharedState/sharedState.hpp"
#include "support.hpp"

namespace vumdak::test {

namespace dak = pelk::vum::dak;

struct ChannelWorld {
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    CapturedLog log;
    dak::sharedState::Channels channels{[] { return std::make_shared<dak::sharedState::ChannelEntry>(); }};
    std::string pathSRS = dir / "srs-install";

    ChannelWorld() {
        for (const char* d : {"srs", "probes", "pids", "DVR"}) std::filesystem::create_directories(d);
        std::filesystem::create_directories(pathSRS + "/objs/nginx/html");
        auto& s = dak::sharedState::state();
        s.pathSRS = pathSRS;
        s.localAddr = "127.0.0.1";
        s.quietMode = false;
        s.DVRsegment = 2;
        s.fifoSize = 1000;
        s.timeJoin = 1;
        s.pipes.clear();
        s.streams.clear();
    }

    dak::platform::Logger& logger() { return log.logger(); }
    std::vector<std::string> lines() const { return log.lines(); }
    long count(const std::string& line) const {
        auto l = log.lines();
        return std::count(l.begin(), l.end(), line);
    }
    std::string playlist(const std::string& uid) const {
        return readFile(pathSRS + "/objs/nginx/html/" + uid + "/a/playlist.m3u8");
    }
    // The argument lists of the registered children, in order.
    static std::vector<std::vector<std::string>> childArgs() {
        std::vector<std::vector<std::string>> out;
        for (const auto& p : dak::sharedState::state().pipes.snapshot()) out.push_back(p->args());
        return out;
    }
};

inline std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
    return out;
}

// Something that takes connections on 127.0.0.1:port (never accepting them),
// which is all the channel start asks of a running media server; port 0
// takes a free one.
class Listener {
public:
    explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }
    // The listening socket, for a test that answers the connections itself.
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_;
    bool ok_ = false;
    int port_ = 0;
};

}  // namespace vumdak::test
