#include "pelk/vum/dak/childControl/childControl.hpp"

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::childControl {

using platform::Error;
using sharedState::Pipe;

namespace {

// A recorder killed outright leaves its current segment without an index:
// it is asked to stop first and killed only if it has not stopped in time.
void interruptRecorders(const std::vector<Pipe>& recorders) {
    for (const auto& recorder : recorders) recorder->signal(SIGINT);
    // One grace for all of them: they close their segments side by side.
    const auto deadline = std::chrono::steady_clock::now() + recorderGrace;
    for (const auto& recorder : recorders) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        recorder->waitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    for (const auto& recorder : recorders) recorder->kill();
}

// The file-name pattern of a child's last argument: its text up to the first
// "." and "*". None when the pattern could reach beyond the working
// directory's own names: an absolute path, a bare "*" (an argument beginning
// with "."), a folder's whole content (a text ending in "/"), or a text that
// holds wildcards of its own.
std::optional<std::string> cleanupPattern(const std::string& lastArgument) {
    std::string stem = lastArgument.substr(0, lastArgument.find('.'));
    if (stem.empty() || stem.front() == '/' || stem.back() == '/') return std::nullopt;
    if (stem.find_first_of("*?[]\\") != std::string::npos) return std::nullopt;
    return stem + "*";
}

std::vector<std::string> matchingNames(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> names;
    int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
    if (rc == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) names.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    if (rc != 0 && rc != GLOB_NOMATCH) throw Error("cannot search the files matching " + pattern);
    return names;
}

}  // namespace

void listPipesPIDS(Logger& logger) {
    platform::guard(logger, "ERRO: List Pipes PIDs", [&] {
        for (const auto& child : sharedState::state().pipes.snapshot()) {
            if (child->poll()) continue;
            const auto& args = child->args();
            // Inputs and outputs may carry credentials; standard output ends
            // up in the service's journal.
            std::string lines = "PID: " + std::to_string(child->pid()) + "\nINPUT: " + platform::redactUrl(args.at(2)) +
                                "\nOUTPUT: " + platform::redactUrl(args.back()) + "\n";
            std::cout << lines << std::flush;
        }
    });
}

void ffmpegStopPid(const Json& pipePid, Logger& logger) {
    if (!pipePid.is_array()) throw Error("the ids to stop must be a list, not " + platform::textForm(pipePid));
    for (const auto& id : pipePid) {
        std::string idText = platform::textForm(id);
        logger.debug("Matando o PID: " + idText);
        for (const auto& child : sharedState::state().pipes.snapshot()) {
            if (std::to_string(child->pid()) != idText) continue;
            // A child whose status is collected is gone, and its id may be
            // another process's by now.
            if (child->collected()) throw Error("no process with id " + idText);
            std::vector<pid_t> tree = platform::descendants(child->pid());
            sharedState::state().pipes.remove(child);

            // A descendant may end by itself while the tree is killed; that
            // must not leave the child running, now unregistered.
            std::optional<std::string> refused;
            for (pid_t descendant : tree) {
                try {
                    platform::sendSignal(descendant, SIGKILL);
                } catch (...) {
                    if (platform::processExists(descendant) && !refused) refused = platform::currentError();
                }
            }
            if (dvr::isRecorder(*child))
                interruptRecorders({child});
            else
                child->kill();
            child->wait();
            if (refused) throw Error(*refused);
        }
    }
}

void ffmpegStopAll(Logger& logger) {
    logger.debug("Matando todos os PIDs");
    std::vector<std::string> fileNames;
    std::vector<Pipe> recorders;
    platform::guard(logger, "ERRO: Kill All", [&] {
        for (const auto& child : sharedState::state().pipes.snapshot()) {
            if (dvr::isRecorder(*child))
                recorders.push_back(child);
            else
                child->kill();
            const auto& args = child->args();
            if (args.empty()) throw Error("a child without arguments");
            if (auto pattern = cleanupPattern(args.back())) {
                auto names = matchingNames(*pattern);
                fileNames.insert(fileNames.end(), names.begin(), names.end());
            }
            // Only files: a folder of a matching name stays, and a name
            // already gone is passed over.
            for (const auto& name : fileNames) ::unlink(name.c_str());
        }
    });
    interruptRecorders(recorders);
}

}  // namespace pelk::vum::dak::childControl
