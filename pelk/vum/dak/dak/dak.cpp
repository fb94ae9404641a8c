#include "pelk/vum/dak/dak/dak.hpp"

#include <filesystem>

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

void startThread(Logger& logger, const std::string& name, std::function<void()> body, const std::string& error) {
    auto thread = ServiceThread::create(name, std::move(body));
    sharedState::state().threads.append(thread);
    platform::guard(logger, error, [&] { thread->start(); });
}

}  // namespace

void main() {
    sharedState::init();
    // The registry lives as long as the process.
    static Channels channels(dataChannel);
    Logger& logger = Logger::get(sharedState::loggerName);
    auto startFlask = platform::bindOperation<StartFlask>("pelk.vum.dak.api", "startFlask");

    startThread(
        logger, "Flask", [&logger, startFlask] { startFlask(logger, channels); }, "ERRO: Init thread Flask");
    startThread(
        logger, "SRS", [&logger] { srs::startSRS(logger); }, "ERRO: Init thread SRS");
    logger.debug("Iniciando diretórios.");
    initDir(logger);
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
