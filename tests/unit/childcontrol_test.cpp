// Listing and stopping of registered children on real process trees, each
// test in a pid namespace of its own so that it sees only its processes.
#include "pelk/vum/dak/childControl/childControl.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "pelk/vum/dak/dvr/dvr.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::CapturedLog;
using vumdak::test::readFile;
using vumdak::test::splitLines;
using vumdak::test::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

sharedState::Pipe registered(const std::vector<std::string>& args) {
    auto child = platform::ChildProcess::start(args);
    sharedState::state().pipes.append(child);
    return child;
}

// A registered child with the argument list of channel c1's recorder of
// 720p, reading source: the ffmpeg that a test puts first on PATH.
sharedState::Pipe registeredRecorder(const std::string& source) {
    return registered({"ffmpeg", "-i", source, "-c", "copy", "-flags", "+global_header", "-f", "segment",
                       "-segment_time", "2", "-segment_format_options", "movflags=+faststart", "-reset_timestamps", "1",
                       "-strftime", "1", "DVR/c1/720p/%Y%m%d-%H%M%S.mp4"});
}

// A shell that runs ffmpeg as its own child and waits for it.
std::vector<std::string> shellWithFfmpeg() {
    return {"sh", "-c", "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i anullsrc -f null -; exit 0"};
}

// The ids below pid, once the tree is complete.
std::vector<pid_t> treeOf(pid_t pid, std::size_t size) {
    std::vector<pid_t> tree;
    waitFor(vumdak::test::kChildWait, [&] { return (tree = platform::descendants(pid)).size() >= size; });
    return tree;
}

// Whether the process has a socket open: an ffmpeg that reads its input has
// set up its own handling of SIGINT already.
bool hasSocket(pid_t pid) {
    try {
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code gone;
            if (fs::read_symlink(e.path(), gone).string().rfind("socket:", 0) == 0) return true;
        }
    } catch (const fs::filesystem_error&) {
    }
    return false;
}

// Whether a process that is not our child has ended: gone, a zombie, or
// reaped here once it was handed to us as the namespace's first process.
bool ended(pid_t pid) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// Recorders whose input has gone quiet: each waits for a multicast input that
// never comes and is then held with SIGSTOP, so that it cannot act on its
// SIGINT and only the kill at the end of its grace ends it.
std::vector<sharedState::Pipe> heldRecorders(int count, sharedState::Channels& channels, CapturedLog& log) {
    sharedState::state().DVRsegment = 2;
    for (int i = 0; i < count; ++i)
        dvr::ffmpegRunDVR(platform::makeRecord({{"uid", "c" + std::to_string(i)}, {"packetizer", ""}}),
                          "udp://239.9.9.9:5000", "720p", channels, log.logger());
    auto recorders = sharedState::state().pipes.snapshot();
    EXPECT_EQ(recorders.size(), static_cast<std::size_t>(count));
    for (const auto& recorder : recorders) {
        EXPECT_TRUE(dvr::isRecorder(*recorder));
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return hasSocket(recorder->pid()); }));
        platform::sendSignal(recorder->pid(), SIGSTOP);
    }
    return recorders;
}

// Runs a stop in a thread of its own and gives how long it took, or no value
// when it has not returned within the bound: the recorders are then killed
// here, so that the stop ends.
std::optional<Clock::duration> timedStop(const std::function<void()>& stop,
                                         const std::vector<sharedState::Pipe>& recorders) {
    const auto began = Clock::now();
    auto done = std::async(std::launch::async, [&] {
        stop();
        return Clock::now() - began;
    });
    if (done.wait_for(vumdak::test::kChildWait) == std::future_status::ready) return done.get();
    for (const auto& recorder : recorders) recorder->kill();
    done.wait();
    return std::nullopt;
}

// Every recorder was given its grace and then killed, and its status is
// collected by the time the stop has returned.
void expectKilledAfterTheirGrace(const std::optional<Clock::duration>& took,
                                 const std::vector<sharedState::Pipe>& recorders) {
    ASSERT_TRUE(took) << "the stop never returned: the recorders were not killed at the end of their grace";
    EXPECT_GE(*took, childControl::recorderGrace - std::chrono::milliseconds(50)) << "killed before their grace ended";
    // One grace for all of them, not one per recorder.
    EXPECT_LT(*took, childControl::recorderGrace * 5 / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms";
    for (const auto& recorder : recorders) {
        EXPECT_TRUE(recorder->collected()) << recorder->pid();
        EXPECT_EQ(recorder->poll(), -SIGKILL) << recorder->pid();
    }
}

TEST(ChildControl, ListingShowsRunningChildrenOnly) {
    vumdak::test::inSandbox([] {
        CapturedLog log;
        testing::internal::CaptureStdout();
        childControl::listPipesPIDS(log.logger());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        auto exited = registered({"true", "-i", "in", "out"});
        exited->wait();
        auto ffmpeg = registered({"ffmpeg", "-i", "anullsrc", "-f", "null", "-"});
        auto secret = registered({"sh", "-c", "sleep 30", "srt://127.0.0.1:9000?passphrase=topsecret&mode=caller"});
        auto shortArgs = registered({"sleep", "30"});
        auto after = registered({"ffmpeg", "-i", "never", "listed"});

        testing::internal::CaptureStdout();
        childControl::listPipesPIDS(log.logger());
        std::string out = testing::internal::GetCapturedStdout();
        // ffmpeg ends at once on an input it cannot open; it may not be listed.
        std::string ffmpegLines = "PID: " + std::to_string(ffmpeg->pid()) + "\nINPUT: anullsrc\nOUTPUT: -\n";
        std::string secretLines = "PID: " + std::to_string(secret->pid()) +
                                  "\nINPUT: sleep 30\nOUTPUT: srt://127.0.0.1:9000?passphrase=***&mode=caller\n";
        EXPECT_TRUE(out == ffmpegLines + secretLines || out == secretLines) << out;
        // A child with fewer than three arguments ends the walk.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERRO: List Pipes PIDs"});
        EXPECT_EQ(sharedState::state().pipes.size(), 5u);
        EXPECT_TRUE(exited->collected());

        for (auto& c : {secret, shortArgs, after, ffmpeg}) {
            c->kill();
            c->wait();
        }
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopOneKillsTheTreeAndUnregistersTheChild) {
    vumdak::test::inSandbox([] {
        CapturedLog log;
        childControl::ffmpegStopPid(Json::array(), log.logger());
        EXPECT_TRUE(log.lines().empty());

        auto shell = registered(shellWithFfmpeg());
        auto other = registered({"sleep", "30"});
        auto tree = treeOf(shell->pid(), 1);
        ASSERT_EQ(tree.size(), 1u);
        std::string id = std::to_string(shell->pid());

        // Ids that are not the child's decimal text only log.
        childControl::ffmpegStopPid(Json::array({"0" + id, " " + id}), log.logger());
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);
        EXPECT_FALSE(shell->poll());

        // The number and its text alike; the second finds no handle.
        childControl::ffmpegStopPid(Json::array({shell->pid(), id}), log.logger());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Matando o PID: 0" + id, "Matando o PID:  " + id,
                                                         "Matando o PID: " + id, "Matando o PID: " + id}));
        EXPECT_EQ(sharedState::state().pipes.snapshot(), std::vector<sharedState::Pipe>{other});
        // The child is killed and collected: no zombie is left.
        EXPECT_TRUE(shell->collected());
        EXPECT_EQ(shell->poll(), -SIGKILL);
        EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return ended(tree[0]); }));
        EXPECT_FALSE(other->poll());

        // A child whose status is collected is gone: the stop fails and keeps it.
        auto done = registered({"true"});
        done->wait();
        EXPECT_THROW(childControl::ffmpegStopPid(Json::array({done->pid()}), log.logger()), platform::Error);
        EXPECT_EQ(sharedState::state().pipes.size(), 2u);

        other->kill();
        other->wait();
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopOneWhileDescendantsComeAndGo) {
    vumdak::test::inSandbox([] {
        CapturedLog log;
        // Short-lived descendants: some end between the listing of the tree
        // and their signal.
        for (int i = 0; i < 30; ++i) {
            auto busy = registered({"sh", "-c", "while :; do /bin/true & /bin/true & /bin/true & wait; done"});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_NO_THROW(childControl::ffmpegStopPid(Json::array({busy->pid()}), log.logger()));
            EXPECT_TRUE(busy->collected());
            EXPECT_EQ(sharedState::state().pipes.size(), 0u);
            if (!busy->collected()) {
                busy->kill();
                busy->wait();
            }
        }
    });
}

TEST(ChildControl, StopOneGivesARecorderTimeToCloseItsSegment) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        sharedState::state().DVRsegment = 2;
        sharedState::Channels channels([] { return std::make_shared<sharedState::ChannelEntry>(); });
        CapturedLog log;
        // The recorder waits for its multicast input and never gets any.
        dvr::ffmpegRunDVR(platform::makeRecord({{"uid", "c1"}, {"packetizer", ""}}), "udp://239.9.9.9:5000", "720p",
                          channels, log.logger());
        auto recorder = sharedState::state().pipes.snapshot().at(0);
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return hasSocket(recorder->pid()); }));
        ASSERT_FALSE(recorder->poll());
        childControl::ffmpegStopPid(Json::array({recorder->pid()}), log.logger());
        ASSERT_TRUE(recorder->collected());
        EXPECT_NE(recorder->poll(), -SIGKILL) << "a recorder must end on SIGINT, not be killed at once";
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
    });
}

TEST(ChildControl, StopOneEndsTheRecordersItNamesBeforeTheOtherChildren) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir, bin;
        vumdak::test::ScopedCwd cwd(dir.path());
        // A recorder that, at its SIGINT, notes whether the publisher it
        // reads still runs (a zombie has ended), and then ends.
        const std::string seen = dir / "seen", publisherId = dir / "publisher";
        vumdak::test::writeFile(bin / "ffmpeg",
                                "#!/bin/sh\ntrap 'p=$(cat " + publisherId +
                                    "); s=$(cut -d\" \" -f3 /proc/$p/stat 2>/dev/null); "
                                    "if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo running; else echo gone; fi >> " +
                                    seen + "; exit 0' INT\nwhile :; do sleep 0.05; done\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        CapturedLog log;
        for (bool recorderFirst : {false, true}) {
            SCOPED_TRACE(recorderFirst ? "recorder first" : "publisher first");
            fs::remove(seen);
            auto publisher = registered({"sleep", "30"});
            vumdak::test::writeFile(publisherId, std::to_string(publisher->pid()));
            auto recorder = registeredRecorder("rtmp://127.0.0.1:1915/c1/720p");
            ASSERT_TRUE(dvr::isRecorder(*recorder));
            // Its trap is set once its loop has started a sleep.
            ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return treeOf(recorder->pid(), 1).size() == 1; }));
            Json ids = recorderFirst ? Json::array({recorder->pid(), publisher->pid()})
                                     : Json::array({publisher->pid(), recorder->pid()});
            const auto began = Clock::now();
            childControl::ffmpegStopPid(ids, log.logger());
            EXPECT_LT(Clock::now() - began, childControl::recorderGrace) << "the recorder waited out its grace";
            EXPECT_EQ(splitLines(readFile(seen)), std::vector<std::string>{"running"});
            EXPECT_EQ(recorder->poll(), 0);
            EXPECT_EQ(publisher->poll(), -SIGKILL);
            EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        }
    });
}

TEST(ChildControl, StopOneKillsRecordersThatCannotActOnSigintAfterOneGrace) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        sharedState::Channels channels([] { return std::make_shared<sharedState::ChannelEntry>(); });
        CapturedLog log;

        // Four named at once: their graces run side by side.
        auto recorders = heldRecorders(4, channels, log);
        Json ids = Json::array();
        for (const auto& recorder : recorders) ids.push_back(recorder->pid());
        auto took = timedStop([&] { childControl::ffmpegStopPid(ids, log.logger()); }, recorders);
        expectKilledAfterTheirGrace(took, recorders);
        EXPECT_EQ(sharedState::state().pipes.size(), 0u);
        for (const auto& recorder : recorders)
            EXPECT_TRUE(log.contains("Matando o PID: " + std::to_string(recorder->pid())));

        // A recorder asked to stop is still killed when a later id fails.
        auto recorder = heldRecorders(1, channels, log);
        auto done = registered({"true"});
        done->wait();
        took = timedStop(
            [&] {
                EXPECT_THROW(childControl::ffmpegStopPid(Json::array({recorder[0]->pid(), done->pid()}), log.logger()),
                             platform::Error);
            },
            recorder);
        expectKilledAfterTheirGrace(took, recorder);
        EXPECT_EQ(sharedState::state().pipes.snapshot(), std::vector<sharedState::Pipe>{done});
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopOneStopsEveryChildItNamesBesideAnIdThatFails) {
    vumdak::test::inSandbox([] {
        CapturedLog log;
        // Gone, but still registered until the zombie report's next pass.
        auto done = registered({"true"});
        done->wait();
        auto first = registered({"sleep", "30"}), last = registered({"sleep", "30"});
        EXPECT_THROW(childControl::ffmpegStopPid(Json::array({first->pid(), done->pid(), last->pid()}), log.logger()),
                     platform::Error);
        for (const auto& child : {first, last}) {
            EXPECT_TRUE(child->collected()) << child->pid() << " was left running";
            EXPECT_EQ(child->poll(), -SIGKILL);
        }
        EXPECT_EQ(sharedState::state().pipes.snapshot(), std::vector<sharedState::Pipe>{done});
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, AStopThatNamesWhatAnotherStopIsEndingWaitsForThatEnd) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        sharedState::Channels channels([] { return std::make_shared<sharedState::ChannelEntry>(); });
        CapturedLog log;
        auto recorders = heldRecorders(1, channels, log);
        auto recorder = recorders[0];
        auto relay = registered({"sleep", "30"});
        Json ids = Json::array({relay->pid(), recorder->pid()});
        auto took = timedStop(
            [&] {
                auto first =
                    std::async(std::launch::async, [&] { return childControl::ffmpegStopPid(ids, log.logger()); });
                EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return sharedState::state().pipes.size() == 0; }));
                // Both again, one of them twice, while the first stop's grace
                // runs: answered once each, once they have ended.
                Json again = childControl::ffmpegStopPid(Json::array({recorder->pid(), relay->pid(), recorder->pid()}),
                                                         log.logger());
                EXPECT_TRUE(recorder->collected()) << "the second stop answered while the recorder still ran";
                EXPECT_TRUE(relay->collected()) << "the second stop answered while the relay still ran";
                EXPECT_EQ(again, Json::array({recorder->pid(), relay->pid()}));
                EXPECT_EQ(first.get(), ids);
            },
            recorders);
        expectKilledAfterTheirGrace(took, recorders);
    });
}

TEST(ChildControl, AStartWaitingForAStopBeginsOnceEveryChildItNamesHasEnded) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir, bin;
        vumdak::test::ScopedCwd cwd(dir.path());
        // A recorder that takes a moment to close its segment at its SIGINT.
        const std::string asked = dir / "asked";
        vumdak::test::writeFile(bin / "ffmpeg", "#!/bin/sh\ntrap 'touch " + asked +
                                                    "; sleep 0.3; exit 0' INT\nwhile :; do sleep 0.05; done\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        auto recorder = registeredRecorder("rtmp://127.0.0.1:1915/c1/720p");
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return treeOf(recorder->pid(), 1).size() == 1; }));
        // Many publishers beside it, so that killing them all takes a while.
        std::vector<sharedState::Pipe> publishers;
        Json ids = Json::array({recorder->pid()});
        for (int i = 0; i < 200; ++i) {
            publishers.push_back(registered({"sleep", "30"}));
            ids.push_back(publishers.back()->pid());
        }
        CapturedLog log;
        auto stop = std::async(std::launch::async, [&] { childControl::ffmpegStopPid(ids, log.logger()); });
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return fs::exists(asked); }));
        dvr::awaitStops("c1");
        std::size_t running = 0;
        for (const auto& publisher : publishers) running += !publisher->poll();
        EXPECT_EQ(running, 0u) << "the start went on while the stop still had children to kill";
        stop.get();
        EXPECT_EQ(recorder->poll(), 0);
    });
}

TEST(ChildControl, StopAllKillsRecordersThatCannotActOnSigintAfterOneGrace) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        sharedState::Channels channels([] { return std::make_shared<sharedState::ChannelEntry>(); });
        CapturedLog log;
        auto recorders = heldRecorders(3, channels, log);
        auto other = registered({"sh", "-c", "sleep 30", "out"});
        auto took = timedStop([&] { childControl::ffmpegStopAll(log.logger()); }, recorders);
        expectKilledAfterTheirGrace(took, recorders);
        EXPECT_TRUE(other->collected());
        EXPECT_EQ(sharedState::state().pipes.size(), 4u);
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopsThatMeetOnARecorderAskItToStopOnce) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir, bin;
        vumdak::test::ScopedCwd cwd(dir.path());
        // A recorder that notes each SIGINT and goes on: a second one would
        // abort the index that a real recorder is writing.
        const std::string ints = dir / "ints", ready = dir / "ready";
        vumdak::test::writeFile(bin / "ffmpeg", "#!/bin/sh\ntrap 'echo INT >> " + ints + "' INT\ntouch " + ready +
                                                    "\nwhile :; do sleep 0.05; done\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        vumdak::test::prependPath(bin.path());
        auto recorder = registeredRecorder("udp://239.9.9.9:5000");
        ASSERT_TRUE(dvr::isRecorder(*recorder));
        ASSERT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return fs::exists(ready); }));
        CapturedLog log;

        auto took = timedStop(
            [&] {
                auto first = std::async(std::launch::async, [&] { childControl::ffmpegStopAll(log.logger()); });
                EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] { return splitLines(readFile(ints)).size() == 1; }));
                // While its grace runs, a stop-all and a stop of its id.
                auto all = std::async(std::launch::async, [&] { childControl::ffmpegStopAll(log.logger()); });
                childControl::ffmpegStopPid(Json::array({recorder->pid()}), log.logger());
                all.get();
                first.get();
            },
            {recorder});
        expectKilledAfterTheirGrace(took, {recorder});
        EXPECT_EQ(splitLines(readFile(ints)), std::vector<std::string>{"INT"});
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopAllKillsRegisteredChildrenAndKeepsTheHandles) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        CapturedLog log;
        childControl::ffmpegStopAll(log.logger());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Matando todos os PIDs"});

        for (const char* f : {"out.ts", "out.log", "outer.txt", "keep.txt", "abs.ts", "x.ts"})
            vumdak::test::writeFile(f, "data");
        fs::create_directory("out_dir");

        auto shell = registered({"sh", "-c", "sleep 30; exit 0", "out.ts"});
        auto hidden = registered({"sh", "-c", "sleep 30", ".hidden.ts"});
        auto absolute = registered({"sh", "-c", "sleep 30", dir / "abs.ts"});
        auto folder = registered({"sh", "-c", "sleep 30", "x/.ts"});
        auto wildcard = registered({"sh", "-c", "sleep 30", "*.ts"});
        auto tree = treeOf(shell->pid(), 1);
        ASSERT_EQ(tree.size(), 1u);

        childControl::ffmpegStopAll(log.logger());
        auto all = std::vector<sharedState::Pipe>{shell, hidden, absolute, folder, wildcard};
        for (auto& c : all) EXPECT_EQ(c->wait(), -SIGKILL);
        EXPECT_EQ(sharedState::state().pipes.snapshot(), all);
        // The descendants are not touched.
        EXPECT_FALSE(ended(tree[0]));
        platform::sendSignal(tree[0], SIGKILL);

        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        // Only the names of "out*" that are files; the refused patterns
        // ("*", an absolute path, a whole folder, a wildcard) remove nothing.
        EXPECT_EQ(left, (std::vector<std::string>{"abs.ts", "keep.txt", "out_dir", "x.ts"}));

        // Again: nothing is signalled, the same patterns are built.
        childControl::ffmpegStopAll(log.logger());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Matando todos os PIDs", "Matando todos os PIDs",
                                                         "Matando todos os PIDs"}));
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, StopAllCleansOnlyBesideALocalOutputFile) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "outside");
        vumdak::test::writeFile(dir / "outside/file.ts", "data");
        vumdak::test::ScopedCwd cwd(dir / "work");
        CapturedLog log;
        for (const char* d : {"DVR/a.b/720p", "DVR/abc", "out/sub", "rtmp:", "udp:"}) fs::create_directories(d);
        for (const char* f : {"DVR/a.b/720p/20240101-000000.mp4", "DVR/abc/x.mp4", "DVR/a-file", "a-file", "file.ts",
                              "out/sub/file.log", "out/sub/file2.ts", "out/sub/other.ts", "out/file.ts", "rtmp:/x",
                              "rtmp-notes.txt", "udp:/y", "-x", "keep.txt"})
            vumdak::test::writeFile(f, "data");

        // Last arguments: a recorder of channel "a.b", a publisher, the
        // multicast output, standard output and a local file in a folder.
        for (const std::string last : {"DVR/a.b/720p/%Y%m%d-%H%M%S.mp4", "rtmp://127.0.0.1:1915/a.b/720p",
                                       "udp://224.2.2.10:9000", "-", "out/sub/file.ts", "../outside/file.ts"})
            registered({"sh", "-c", "sleep 30", last});
        childControl::ffmpegStopAll(log.logger());

        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator("."))
            if (e.is_regular_file()) left.push_back(e.path().lexically_relative(".").string());
        std::sort(left.begin(), left.end());
        // Only the names beginning with "file" in out/sub are gone.
        EXPECT_EQ(left, (std::vector<std::string>{"-x", "DVR/a-file", "DVR/a.b/720p/20240101-000000.mp4",
                                                  "DVR/abc/x.mp4", "a-file", "file.ts", "keep.txt", "out/file.ts",
                                                  "out/sub/other.ts", "rtmp-notes.txt", "rtmp:/x", "udp:/y"}));
        EXPECT_TRUE(fs::exists(dir / "outside/file.ts"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Matando todos os PIDs"});
        sharedState::state().pipes.clear();
    });
}

TEST(ChildControl, NoZombieLeftAfterStopAll) {
    vumdak::test::inSandbox([] {
        CapturedLog log;
        std::vector<sharedState::Pipe> children;
        for (int i = 0; i < 6; ++i) children.push_back(registered({"sh", "-c", "sleep 30", "out" + std::to_string(i)}));
        for (const auto& c : children) ASSERT_FALSE(c->poll());
        childControl::ffmpegStopAll(log.logger());
        // Nobody polls: none of them stays a zombie.
        for (const auto& c : children)
            EXPECT_TRUE(waitFor(vumdak::test::kChildWait, [&] {
                return readFile("/proc/" + std::to_string(c->pid()) + "/stat").empty();
            })) << c->pid();
        EXPECT_EQ(sharedState::state().pipes.size(), children.size());
        sharedState::state().pipes.clear();
    });
}

}  // namespace
