#include <chrono>
#include <thread>

#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "platform/files.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::monitoring {

namespace {

// Registered children that have ended leave `pipes`. The kit has collected
// their status already, so their ids may be other processes' by now: they
// are logged and unregistered, and nobody is signalled.
void walkPipes(Logger& logger) {
    for (const auto& child : sharedState::state().pipes.snapshot()) {
        if (!child->poll()) continue;
        logger.debug("Matando:");
        logger.debug("PID: " + std::to_string(child->pid()) + ", args: " + platform::redactArgs(child->args()));
        if (!sharedState::state().pipes.remove(child)) logger.debug("ERRO: Não conseguiu matar.");
    }
}

}  // namespace

void monitoringZombiesPass(Logger& logger) {
    const std::string output = platform::shellOutput("ps aux | grep ' Z' | grep -v grep");
    if (!platform::splitLines(output).empty()) {
        logger.debug("You have zombies!");
        logger.debug(output);
    } else {
        logger.debug("You are zombie-free!");
    }
    walkPipes(logger);
}

void monitoringZombies(Logger& logger) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (;;) {
        monitoringZombiesPass(logger);
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }
}

}  // namespace pelk::vum::dak::monitoring
