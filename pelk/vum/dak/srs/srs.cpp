#include "pelk/vum/dak/srs/srs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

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
// When no socket can be had for the test, notChecked says why.
bool portAccepts(int port, std::string& notChecked) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        notChecked = std::string("cannot open a socket to test the port: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// What one check found.
struct Outcome {
    int running = 0;
    std::string notChecked;  // why the port could not be tested; empty when it was
};

Outcome runCheck(Logger& logger) {
    int numberLines = 0;
    platform::guard(logger, "ERRO: Run ps aux", [&] { platform::runShell("ps aux | grep srs >> srs/checkSRS.txt"); });
    platform::guard(logger, "ERRO: Read Files SRS", [&] {
        std::ifstream f("srs/checkSRS.txt");
        if (!f) throw Error(std::string("cannot open srs/checkSRS.txt: ") + std::strerror(errno));
        std::string line;
        while (std::getline(f, line)) ++numberLines;
        f.close();
        if (!std::filesystem::remove("srs/checkSRS.txt")) throw Error("cannot remove srs/checkSRS.txt");
    });
    // The listing always holds the lines of its own shell and grep, so its
    // length tells nothing about the server; the server runs when its RTMP
    // port takes connections. A listing or scratch file that failed is
    // logged and changes nothing of the answer.
    (void)numberLines;
    Outcome outcome;
    outcome.running = portAccepts(rtmpPort, outcome.notChecked) ? 1 : 0;
    return outcome;
}

// At most one check runs at a time, since every check appends to and removes
// the one scratch file. A start that comes while a check runs takes that
// check's answer: made to wait for a check of its own, each of many
// simultaneous starts would wait for every check before it.
struct SharedCheck {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    unsigned long long endedCount = 0;
    Outcome latest;
};

SharedCheck& sharedCheck() {
    // Never destroyed: a control-module thread may still wait on it while
    // the process exits.
    static auto* check = new SharedCheck;
    return *check;
}

}  // namespace

int checkSRS(Logger& logger, std::string& notChecked) {
    SharedCheck& shared = sharedCheck();
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (shared.running) {
        const unsigned long long inFlight = shared.endedCount;
        shared.ended.wait(lock, [&] { return shared.endedCount != inFlight; });
        notChecked = shared.latest.notChecked;
        return shared.latest.running;
    }
    shared.running = true;
    lock.unlock();
    Outcome outcome;
    try {
        outcome = runCheck(logger);
    } catch (...) {
        outcome = Outcome{0, platform::currentError()};
    }
    lock.lock();
    shared.latest = outcome;
    shared.running = false;
    ++shared.endedCount;
    shared.ended.notify_all();
    notChecked = outcome.notChecked;
    return outcome.running;
}

int checkSRS(Logger& logger) {
    std::string notChecked;
    return checkSRS(logger, notChecked);
}

namespace {

// A folder that may be made by another thread or process at the same moment:
// only a failure that leaves no folder counts.
void ensureFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (!std::filesystem::is_directory(folder))
        throw Error("cannot create the folder " + folder.string() + (ec ? ": " + ec.message() : std::string()));
}

// The two lines of one output, or nothing when the output cannot be listed:
// an entry without its address line would make players take the next
// entry's line for it. The name is only a relative address here, written as
// it stands.
std::string variantEntry(const Json& output) {
    std::string bandwidth = platform::textForm(platform::at(output, "vbitrate"));
    std::string name = platform::textOf(platform::at(output, "name"));
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + bandwidth + "\n../" + name + "/chunks.m3u8\n";
}

}  // namespace

void createMasterPlaylist(const Record& configFile, Logger& logger) {
    Json uid = platform::at(configFile, "uid");
    Json pipes = platform::at(configFile, "pipes");
    platform::checkIdentifier(uid, "uid");
    std::string pathSRS = platform::textOf(platform::locked([] { return sharedState::state().pathSRS; }));

    logger.debug("Criando master playlist for: " + uid.get<std::string>());

    // The media server makes the channel's folder only with its first HLS
    // segment, which may come after the channel's first child has started.
    std::filesystem::path channelFolder = pathSRS + "/objs/nginx/html/" + uid.get<std::string>();
    ensureFolder(channelFolder);
    std::filesystem::path folder = channelFolder / "a";
    ensureFolder(folder);

    std::string content = "#EXTM3U\n#EXT-X-VERSION:3\n";
    // Outputs may carry URLs with passwords: the log shows them redacted.
    const std::string pipesForLog = platform::textForm(platform::redacted(pipes));
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        logger.debug(pipesForLog);
        try {
            content += variantEntry(platform::at(pipes, i));
        } catch (...) {
            // An output that cannot be listed is left out; the others are listed.
        }
    }

    // Written under a name of its own and renamed into place, so the media
    // server never serves a half-written playlist.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path target = folder / "playlist.m3u8";
    std::filesystem::path temporary =
        folder / (".playlist.m3u8." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) throw Error("cannot open " + temporary.string());
            out << content;
            out.close();
            if (!out) throw Error("cannot write " + temporary.string());
        }
        std::filesystem::rename(temporary, target);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        throw;
    }
}

}  // namespace pelk::vum::dak::srs
