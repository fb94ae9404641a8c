#include "pelk/vum/dak/childControl/childControl.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::childControl {

namespace fs = std::filesystem;
using platform::Error;
using sharedState::Pipe;

namespace {

// Where a child's last argument names a local output file, the folder it
// lies in and the pattern of the names to remove there: the file's own name
// up to its first "." and "*". None for anything else: a URL or protocol
// address ("rtmp://...", "udp:..."), standard output ("-"), an absolute path
// or one that climbs out with "..", a name ending in "/", a name that begins
// with "." (the pattern "*" would take the whole folder) or that holds
// wildcards of its own.
struct Cleanup {
    fs::path folder;
    std::string prefix;
};
std::optional<Cleanup> cleanupOf(const std::string& lastArgument) {
    if (lastArgument.empty() || lastArgument == "-" || lastArgument.find(':') != std::string::npos) return std::nullopt;
    fs::path file(lastArgument);
    if (file.is_absolute()) return std::nullopt;
    for (const auto& part : file)
        if (part == "..") return std::nullopt;
    std::string name = file.filename().string();
    std::string prefix = name.substr(0, name.find('.'));
    if (prefix.empty() || prefix.find_first_of("*?[]\\") != std::string::npos) return std::nullopt;
    return Cleanup{file.parent_path().empty() ? fs::path(".") : file.parent_path(), prefix};
}

// The names in the folder that begin with the prefix, as the folder lists
// them ("./" for the working folder is left out, as a pattern search gives them).
std::vector<std::string> matchingNames(const Cleanup& cleanup) {
    std::vector<std::string> names;
    std::error_code missing;
    fs::directory_iterator it(cleanup.folder, missing);
    if (missing) return names;  // no such folder: nothing matches
    for (const auto& e : it) {
        std::string name = e.path().filename().string();
        if (name.starts_with(cleanup.prefix))
            names.push_back(cleanup.folder == "." ? name : (cleanup.folder / name).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Json listedPipes(Logger& logger) {
    Json listed = Json::array();
    platform::guard(logger, "ERRO: List Pipes PIDs", [&] {
        for (const auto& child : sharedState::state().pipes.snapshot()) {
            if (child->poll()) continue;
            const auto& args = child->args();
            // Inputs and outputs may carry credentials; standard output ends
            // up in the service's journal.
            const std::string input = platform::redactUrl(args.at(2)), output = platform::redactUrl(args.back());
            std::cout << "PID: " + std::to_string(child->pid()) + "\nINPUT: " + input + "\nOUTPUT: " + output + "\n"
                      << std::flush;
            listed.push_back({{"pid", child->pid()}, {"input", input}, {"output", output}});
        }
    });
    return listed;
}

void listPipesPIDS(Logger& logger) { listedPipes(logger); }

Json ffmpegStopPid(const Json& pipePid, Logger& logger) {
    if (!pipePid.is_array()) throw Error("the ids to stop must be a list, not " + platform::textForm(pipePid));
    // The handles each id names, as `pipes` lists them: the stop itself (its
    // order, recorders before what they record, whichever stop asked them,
    // and the stops beside it) is the DVR module's.
    std::vector<dvr::NamedChildren> named;
    std::set<std::string> seen;
    for (const auto& id : pipePid) {
        std::string idText = platform::textForm(id);
        // An id named twice is stopped, and answered, once.
        dvr::NamedChildren children{idText, {}, !seen.insert(idText).second};
        if (!children.again)
            for (const auto& child : sharedState::state().pipes.snapshot())
                if (std::to_string(child->pid()) == idText) children.children.push_back(child);
        named.push_back(std::move(children));
    }
    // Each id is logged as the stop takes it, in the step that takes it.
    const dvr::StopAnswer answer = dvr::stopNamed(named, "Matando o PID: ", logger);
    Json stopped = Json::array();
    for (std::size_t i = 0; i < named.size(); ++i)
        if (!named[i].again &&
            std::find(answer.stopped.begin(), answer.stopped.end(), named[i].id) != answer.stopped.end())
            stopped.push_back(pipePid[i]);
    if (answer.refused) throw Error(*answer.refused);
    return stopped;
}

void ffmpegStopAll(Logger& logger) {
    logger.debug("Matando todos os PIDs");
    const auto children = sharedState::state().pipes.snapshot();
    // The recorders first, while whatever they read still runs: a recorder
    // acts on its SIGINT only when the next packet of its input comes, and
    // the media server keeps a reader waiting, with no end of stream, once
    // the child that published to it is gone. A recorder of a relayed output
    // would wait out its grace and lose its open segment.
    std::vector<std::string> fileNames;
    platform::guard(logger, "ERRO: Kill All", [&] {
        dvr::stopAll(
            children,
            [&](const Pipe& child) {
                // What this stop ends has ended or is killed by now; what
                // another stop is ending, that stop kills, in its order.
                const auto& args = child->args();
                if (args.empty()) throw Error("a child without arguments");
                if (auto cleanup = cleanupOf(args.back())) {
                    auto names = matchingNames(*cleanup);
                    fileNames.insert(fileNames.end(), names.begin(), names.end());
                }
                // Only files: a folder of a matching name stays, and a name
                // already gone is passed over.
                for (const auto& name : fileNames) ::unlink(name.c_str());
            },
            logger);
    });
}

}  // namespace pelk::vum::dak::childControl
