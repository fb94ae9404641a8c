// Clean-up of the DVR store after an upload: only what that upload has on its
// target whole goes, never the newest segment of an output.
#include <gtest/gtest.h>

#include "upload_servers.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using monitoring::cleanDVRFiles;
using monitoring::SentSegments;
using namespace vumdak::test;

namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

Names namesIn(const fs::path& folder) {
    Names names;
    for (const auto& [name, size] : filesIn(folder)) names.push_back(name);
    return names;
}

TEST(Clean, DeletesOnlyWhatTheUploadSentWholeAndNeverTheNewest) {
    inSandbox([] {
        Store store;
        const std::string s0 = "20240101-000000.mp4", s1 = "20240101-000001.mp4", s2 = "20240101-000002.mp4",
                          s3 = "20240101-000003.mp4";
        // "all": every segment was sent. "race": the upload listed s0 to s2,
        // s2 being written; s3 began after. "short": s1 has grown since it
        // was sent. "failed": s1 never arrived. "one" and "none": nothing
        // closed to delete. "bare": a channel without outputs.
        for (const auto& name : {s0, s1, s2}) makeFile(Store::segment("ch1", "all", name), 10);
        for (const auto& name : {s0, s1, s2, s3}) makeFile(Store::segment("ch1", "race", name), 10);
        for (const auto& name : {s0, s1, s2}) makeFile(Store::segment("ch2", "short", name), 10);
        for (const auto& name : {s0, s1, s2}) makeFile(Store::segment("ch2", "failed", name), 10);
        makeFile(Store::segment("ch2", "one", s0), 10);
        fs::create_directories(Store::output("ch2", "none"));
        fs::create_directories(Store::root() / "bare");
        SentSegments sent = {
            {Store::segment("ch1", "all", s0), 10},  {Store::segment("ch1", "all", s1), 10},
            {Store::segment("ch1", "all", s2), 10},  {Store::segment("ch1", "race", s0), 10},
            {Store::segment("ch1", "race", s1), 10}, {Store::segment("ch2", "short", s0), 10},
            {Store::segment("ch2", "short", s1), 8}, {Store::segment("ch2", "failed", s0), 10},
        };

        CapturedLog log;
        cleanDVRFiles(log.logger(), sent);
        EXPECT_EQ(namesIn(Store::output("ch1", "all")), Names{s2});
        EXPECT_EQ(namesIn(Store::output("ch1", "race")), (Names{s2, s3}));
        EXPECT_EQ(namesIn(Store::output("ch2", "short")), (Names{s1, s2}));
        EXPECT_EQ(namesIn(Store::output("ch2", "failed")), (Names{s1, s2}));
        EXPECT_EQ(namesIn(Store::output("ch2", "one")), Names{s0});
        EXPECT_TRUE(fs::is_directory(Store::output("ch2", "none")));
        EXPECT_TRUE(fs::is_directory(Store::root() / "bare"));

        // One line per channel folder, in the order the folder lists them.
        Lines expected;
        for (const auto& name : monitoring::entryNames(Store::root().string()))
            expected.push_back("Removendo arquivos do canal: " + name);
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(expected.size(), 3u);
    });
}

TEST(Clean, FailuresReachTheCaller) {
    inSandbox([] {
        Store store;
        CapturedLog empty;
        cleanDVRFiles(empty.logger(), {});
        EXPECT_TRUE(empty.lines().empty());

        // A folder among an output's segments.
        fs::create_directories(Store::output("c", "o") / "20240101-000000.mp4");
        makeFile(Store::segment("c", "o", "20240101-000001.mp4"), 1);
        CapturedLog log;
        EXPECT_ANY_THROW(cleanDVRFiles(log.logger(), {}));
        EXPECT_EQ(log.lines(), Lines{"Removendo arquivos do canal: c"});
        fs::remove_all(Store::root() / "c");

        // An entry of the store that is no folder.
        makeFile(Store::root() / "stray", 1);
        EXPECT_ANY_THROW(cleanDVRFiles(log.logger(), {}));
        fs::remove_all(Store::root());
        CapturedLog missing;
        EXPECT_ANY_THROW(cleanDVRFiles(missing.logger(), {}));
        EXPECT_TRUE(missing.lines().empty());
    });
}

}  // namespace
