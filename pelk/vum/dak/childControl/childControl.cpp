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

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::childControl {

namespace fs = std::filesystem;
using platform::Error;
using sharedState::Pipe;

namespace {

using Clock = std::chrono::steady_clock;

// A recorder killed outright leaves its current segment without an index:
// it is asked to stop first and killed only if it has not stopped in time.
// A recorder whose input has gone quiet acts on SIGINT only at its next
// packet, so every grace may run out: the graces of one stop run side by
// side, and a stop of many recorders ends within one grace, not one per
// recorder.
class Interrupted {
public:
    // Asks the recorder to close its segment, once: a second SIGINT aborts
    // the index it is writing. A recorder that another stop has asked
    // already keeps that stop's grace.
    void add(const Pipe& recorder) {
        std::lock_guard<std::mutex> lock(askedMutex());
        auto& asked = alreadyAsked();
        auto it = asked.find(recorder.get());
        if (it == asked.end()) {
            recorder->signal(SIGINT);
            it = asked.emplace(recorder.get(), Entry{recorder, Clock::now() + recorderGrace}).first;
        }
        recorders_.push_back(it->second);
    }
    // Waits out the graces, kills the recorders still running and collects
    // every one: once this returns none of them runs, nor looks as if it
    // did to whoever tests its life.
    void end() {
        for (const auto& entry : recorders_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.graceEnd - Clock::now());
            entry.recorder->waitFor(std::max(left, std::chrono::milliseconds(0)));
        }
        for (const auto& entry : recorders_) entry.recorder->kill();
        for (const auto& entry : recorders_) entry.recorder->wait();
        std::lock_guard<std::mutex> lock(askedMutex());
        for (const auto& entry : recorders_) alreadyAsked().erase(entry.recorder.get());
        recorders_.clear();
    }

private:
    struct Entry {
        Pipe recorder;
        Clock::time_point graceEnd;
    };
    // The recorders asked to stop and not collected yet, whichever stop
    // asked them. Never destroyed: a stop may still run at the exit.
    static std::mutex& askedMutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::map<const platform::ChildProcess*, Entry>& alreadyAsked() {
        static auto* asked = new std::map<const platform::ChildProcess*, Entry>;
        return *asked;
    }
    std::vector<Entry> recorders_;
};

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

void ffmpegStopPid(const Json& pipePid, Logger& logger) {
    if (!pipePid.is_array()) throw Error("the ids to stop must be a list, not " + platform::textForm(pipePid));
    Interrupted recorders;
    try {
        for (const auto& id : pipePid) {
            std::string idText = platform::textForm(id);
            logger.debug("Matando o PID: " + idText);
            for (const auto& child : sharedState::state().pipes.snapshot()) {
                if (std::to_string(child->pid()) != idText) continue;
                // Listed through the handle, which holds the child uncollected
                // meanwhile, and held by pidfd: no id read here can be another
                // process's by the time it is signalled. A child whose status is
                // collected is gone: that fails like a process that no longer exists.
                std::vector<platform::ProcessRef> tree = child->descendants();
                sharedState::state().pipes.remove(child);

                // A descendant may end by itself while the tree is killed; that
                // must not leave the child running, now unregistered.
                std::optional<std::string> refused;
                for (auto& descendant : tree) {
                    try {
                        descendant.signal(SIGKILL);
                    } catch (...) {
                        if (!refused) refused = platform::currentError();
                    }
                }
                if (dvr::isRecorder(*child)) {
                    recorders.add(child);
                } else {
                    child->kill();
                    child->wait();
                }
                if (refused) throw Error(*refused);
            }
        }
    } catch (...) {
        // A recorder already asked to stop is never left running, nor
        // waiting for a grace nobody ends, when a later id fails.
        recorders.end();
        throw;
    }
    recorders.end();
}

void ffmpegStopAll(Logger& logger) {
    logger.debug("Matando todos os PIDs");
    const auto children = sharedState::state().pipes.snapshot();
    // The recorders first, while whatever they read still runs: a recorder
    // acts on its SIGINT only when the next packet of its input comes, and
    // the media server keeps a reader waiting, with no end of stream, once
    // the child that published to it is gone. A recorder of a relayed output
    // would wait out its grace and lose its open segment.
    Interrupted recorders;
    for (const auto& child : children)
        if (dvr::isRecorder(*child)) recorders.add(child);
    recorders.end();

    std::vector<std::string> fileNames;
    std::vector<Pipe> killed;
    platform::guard(logger, "ERRO: Kill All", [&] {
        for (const auto& child : children) {
            // A recorder has ended by now or been killed after its grace;
            // its collected status keeps this from signalling anything else.
            child->kill();
            killed.push_back(child);
            const auto& args = child->args();
            if (args.empty()) throw Error("a child without arguments");
            if (auto cleanup = cleanupOf(args.back())) {
                auto names = matchingNames(*cleanup);
                fileNames.insert(fileNames.end(), names.begin(), names.end());
            }
            // Only files: a folder of a matching name stays, and a name
            // already gone is passed over.
            for (const auto& name : fileNames) ::unlink(name.c_str());
        }
    });
    // What was stopped has ended once the stop returns.
    for (const auto& child : killed) child->wait();
}

}  // namespace pelk::vum::dak::childControl
