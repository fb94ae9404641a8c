#include "pelk/vum/dak/dak/dak.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "pelk/vum/dak/srs/srs.hpp"
#include "platform/guard.hpp"
#include "platform/moduleHost.hpp"

namespace pelk::vum::dak::dak {

namespace fs = std::filesystem;
using platform::ServiceThread;

sharedState::Entry dataChannel() { return std::make_shared<sharedState::ChannelEntry>(); }

void initDir(Logger& logger) {
    platform::guard(logger, "ERRO: Create DIRs", [&] {
        for (const char* dir : {"probes", "pids", "DVR"}) {
            if (fs::is_directory(dir)) continue;
            fs::create_directories(dir);
            logger.debug(std::string("Criando Diretório: ") + dir);
        }
    });
}

std::string threadListing() {
    std::string out = "[(MainThread, started)";
    for (auto& t : ServiceThread::live()) out += ", (" + t->name() + ", " + t->state() + ")";
    return out + "]";
}

namespace {

std::shared_ptr<ServiceThread> startThread(Logger& logger, const std::string& name, std::function<void()> body,
                                           const std::string& error) {
    auto thread = ServiceThread::create(name, std::move(body));
    sharedState::state().threads.append(thread);
    platform::guard(logger, error, [&] { thread->start(); });
    return thread;
}

// Whether this process holds a listening TCP socket on port.
bool listensOn(long long port) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        int n = std::atoi(fd.path().filename().c_str());
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(n, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        sockaddr_in address{};
        size = sizeof address;
        if (::getsockname(n, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return true;
    }
    return false;
}

// The end of the control module's operation, which serves for the life of
// the service when it can.
struct FlaskEnd {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::string> why;
};

// Start-up goes on once the control module listens on its port. When it ends
// first (the port is taken or no port), the service has no control module:
// it ends here, before any child exists, as without the module itself.
void awaitFlask(FlaskEnd& flask, const ServiceThread& thread) {
    const long long port =
        platform::orFallback(-1LL, [] { return platform::integerOf(sharedState::state().flaskPort); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::unique_lock<std::mutex> lock(flask.mutex);
    for (;;) {
        if (flask.why) {
            // The thread is let finish its end, which uses the process's
            // registries, before the process ends with them.
            lock.unlock();
            thread.waitEnded();
            throw platform::Error("the control module does not serve: " + *flask.why);
        }
        if (platform::orFallback(false, [&] { return listensOn(port); })) return;
        if (std::chrono::steady_clock::now() > until)
            throw platform::Error("the control module does not listen on port " + std::to_string(port));
        flask.ended.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace

void main() {
    sharedState::init();
    // The registry lives as long as the process and is never destroyed: the
    // service threads that use it may still run while the process exits.
    static auto& channels = *new Channels(dataChannel);
    Logger& logger = Logger::get(sharedState::loggerName);
    auto startFlask = platform::bindOperation<StartFlask>("pelk.vum.dak.api", "startFlask");

    // Never destroyed either: the control module's thread tells of its end
    // here, whenever that comes.
    static auto& flask = *new FlaskEnd;
    auto flaskThread = startThread(
        logger, "Flask",
        [&logger, startFlask] {
            std::string why = "its server returned";
            try {
                startFlask(logger, channels);
            } catch (...) {
                why = platform::currentError();
            }
            logger.debug("ERRO: Flask: " + why);
            std::lock_guard<std::mutex> lock(flask.mutex);
            flask.why = why;
            flask.ended.notify_all();
        },
        "ERRO: Init thread Flask");
    if (flaskThread->state() != "initial") awaitFlask(flask, *flaskThread);
    startThread(
        logger, "SRS", [&logger] { srs::startSRS(logger); }, "ERRO: Init thread SRS");
    logger.debug("Iniciando diretórios.");
    initDir(logger);
    // An operator of a container learns before the first restart that its
    // hand-overs wait for the new publisher's first packet.
    dvr::checkHandOvers(logger);
    logger.debug("Iniciando thread de monitoramento de bitrate.");
    startThread(
        logger, "monitoringBitrate", [&logger] { monitoring::monitoringBitrate(logger, channels); },
        "ERRO: Init thread monitoringBitrate");
    logger.debug("Iniciando thread de monitoramento de threads.");
    startThread(
        logger, "monitoringZombies", [&logger] { monitoring::monitoringZombies(logger); },
        "ERRO: Init thread monitoringZombies");
    logger.debug("Iniciando thread de monitoramento de uso de disco (DVR).");
    startThread(
        logger, "monitoringDisk", [&logger] { monitoring::monitoringDisk(logger); },
        "ERRO: Init thread monitoringDisk");
    logger.debug("Número de threads ativas: " + std::to_string(ServiceThread::liveCount() + 1));
    logger.debug("Lista de threads ativas: ");
    logger.debug(threadListing());
}

}  // namespace pelk::vum::dak::dak

extern "C" __attribute__((visibility("default"))) void pelk_vum_dak_dak__main() { pelk::vum::dak::dak::main(); }
