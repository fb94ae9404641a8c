// The listing of the running ffmpeg processes, in a pid namespace of its own
// so that only the test's processes are seen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "pelk/vum/dak/transcoder/transcoder.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using platform::Json;
using vumdak::test::CapturedLog;
using vumdak::test::readFile;
using vumdak::test::writeFile;

namespace {

TEST(Callpidof, WithoutFfmpegTheFileAnswersAsItIs) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        fs::create_directory("pids");

        // A new name: the file is made, stays empty, and the caller gets an error.
        CapturedLog fresh;
        EXPECT_THROW(transcoder::callpidof("pids/new", fresh.logger()), platform::Error);
        EXPECT_TRUE(fs::exists("pids/new.txt"));
        EXPECT_EQ(readFile("pids/new.txt"), "");
        EXPECT_EQ(fresh.lines(), std::vector<std::string>{"ERRO: Open File PIDs"});

        // An earlier listing: its last line, split at every blank.
        writeFile("pids/old.txt", "11 22\n33  44\n");
        CapturedLog old;
        EXPECT_EQ(transcoder::callpidof("pids/old", old.logger()), Json::array({"33", "", "44"}));
        EXPECT_EQ(readFile("pids/old.txt"), "11 22\n33  44\n");
        EXPECT_EQ(old.lines(), std::vector<std::string>{"['33', '', '44']"});

        // No folder for the file: nothing can be read.
        CapturedLog noFolder;
        EXPECT_THROW(transcoder::callpidof("nowhere/x", noFolder.logger()), platform::Error);
        EXPECT_EQ(noFolder.lines(), std::vector<std::string>{"ERRO: Open File PIDs"});

        // No pidof on the search path: logged, and the file is read as it is.
        vumdak::test::TempDir empty;
        std::string path = std::getenv("PATH");
        ::setenv("PATH", empty.path().c_str(), 1);
        CapturedLog noTool;
        Json ids = transcoder::callpidof("pids/old", noTool.logger());
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(ids, Json::array({"33", "", "44"}));
        EXPECT_EQ(noTool.lines(), (std::vector<std::string>{"ERRO: Run Pidof", "['33', '', '44']"}));
    });
}

TEST(Callpidof, ListsEveryRunningFfmpeg) {
    vumdak::test::inSandbox([] {
        vumdak::test::TempDir dir;
        vumdak::test::ScopedCwd cwd(dir.path());
        fs::create_directory("pids");
        // Not registered anywhere: every ffmpeg of the machine counts.
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re",  "-f",
                                         "lavfi",  "-i",       "anullsrc",  "-f",    "null", "-"};
        auto a = platform::ChildProcess::start(args);
        auto b = platform::ChildProcess::start(args);
        auto c = platform::ChildProcess::start({"sleep", "30"});
        CapturedLog log;
        Json ids = transcoder::callpidof("pids/ffmpeg", log.logger());
        std::set<std::string> got;
        for (const auto& id : ids) got.insert(id.get<std::string>());
        EXPECT_EQ(got, (std::set<std::string>{std::to_string(a->pid()), std::to_string(b->pid())}));
        EXPECT_EQ(log.lines(), std::vector<std::string>{platform::textForm(ids)});
        transcoder::callpidof("pids/ffmpeg", log.logger());
        EXPECT_EQ(vumdak::test::splitLines(readFile("pids/ffmpeg.txt")).size(), 2u);

        for (auto& p : {a, b, c}) {
            p->kill();
            p->wait();
        }
    });
}

}  // namespace
