// The service log: two handlers on one file, rotation to .1 … .5, and both
// handlers on the current file after a rotation.
#include "platform/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/record.hpp"
#include "support.hpp"

using namespace pelk::vum::dak::platform;
using vumdak::test::readFile;
using vumdak::test::splitLines;
using vumdak::test::TempDir;

namespace {
struct LogFixture : ::testing::Test {
    TempDir dir;
    std::string path = dir / "service.log";
    Logger* logger;
    void SetUp() override {
        static int n = 0;
        logger = &Logger::get("fixture-" + std::to_string(n++));
        Logger::removeDefaultHandler();
    }
    void TearDown() override {
        logger->clearHandlers();
        Logger::removeDefaultHandler();
    }
};
}  // namespace

TEST_F(LogFixture, EveryMessageTwiceBareThenLayout) {
    ASSERT_TRUE(Logger::installDefaultHandler(path));
    EXPECT_FALSE(Logger::installDefaultHandler(dir / "other.log"));  // installed once only
    logger->addHandler(std::make_shared<RotatingFileHandler>(path, 0));
    logger->debug("Iniciando VUM-DAK");
    logger->debug("second");
    auto lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Iniciando VUM-DAK");
    EXPECT_NE(lines[1].find(" DEBUG " + logger->name() + ": Iniciando VUM-DAK"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
}

TEST_F(LogFixture, RotatesToFiveBackupsAndBothHandlersFollow) {
    ASSERT_TRUE(Logger::installDefaultHandler(path));
    logger->addHandler(std::make_shared<RotatingFileHandler>(path, 200, 5));
    for (int i = 0; i < 60; ++i) logger->debug("message number " + std::to_string(i));
    EXPECT_TRUE(std::filesystem::exists(path + ".5"));
    EXPECT_FALSE(std::filesystem::exists(path + ".6"));
    // The current file holds the newest messages of both handlers, in pairs.
    auto lines = splitLines(readFile(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(lines.back().size() - 17), "message number 59");
    EXPECT_EQ(lines[lines.size() - 2], "message number 59");
    for (int b = 1; b <= 5; ++b) {
        auto size = std::filesystem::file_size(path + "." + std::to_string(b));
        // the rotating handler keeps its own line within the size; the default
        // handler's copy of that message may follow it
        EXPECT_LT(size, 200u + 80u) << b;
    }
}

TEST_F(LogFixture, SizeZeroNeverRotates) {
    logger->addHandler(std::make_shared<RotatingFileHandler>(path, 0, 5));
    for (int i = 0; i < 500; ++i) logger->debug(std::string(100, 'x'));
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    EXPECT_EQ(splitLines(readFile(path)).size(), 500u);
}

TEST_F(LogFixture, BothHandlersFollowTheCurrentFileOfTheirName) {
    ASSERT_TRUE(Logger::installDefaultHandler(path));
    logger->addHandler(std::make_shared<RotatingFileHandler>(path, 1000000));
    // Removed by an operator, then rotated away by an outside log rotation.
    for (const char* what : {"removed", "renamed"}) {
        SCOPED_TRACE(what);
        logger->debug("before");
        if (std::string(what) == "removed")
            std::filesystem::remove(path);
        else
            std::filesystem::rename(path, path + ".old");
        logger->debug("after");
        auto lines = splitLines(readFile(path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "after");
        EXPECT_NE(lines[1].find(": after"), std::string::npos);
    }
    EXPECT_EQ(splitLines(readFile(path + ".old")).size(), 4u);  // before, and the first round's after
}

TEST_F(LogFixture, NeverThrowsAndWritesAgainOnceTheFileCanBeMade) {
    const std::string folder = dir / "logs";
    const std::string file = folder + "/service.log";
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(Logger::installDefaultHandler(file));
    logger->addHandler(std::make_shared<RotatingFileHandler>(file, 120, 5));
    logger->debug("first");
    // The folder goes away: the next rotation cannot open a new file.
    std::filesystem::remove_all(folder);
    for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(logger->debug(std::string(100, 'x'))) << i;
    std::filesystem::create_directory(folder);
    logger->debug("back");
    auto lines = splitLines(readFile(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "back");

    // A handler that fails does not keep the message from the others.
    struct Failing : LogHandler {
        void emit(const std::string&, const std::string&) override { throw Error("disk gone"); }
    };
    logger->clearHandlers();
    logger->addHandler(std::make_shared<Failing>());
    logger->addHandler(std::make_shared<RotatingFileHandler>(file, 0));
    EXPECT_NO_THROW(logger->debug("still logged"));
    EXPECT_EQ(splitLines(readFile(file))[2], "still logged");
}

TEST_F(LogFixture, MissingFolderFails) {
    EXPECT_THROW(Logger::installDefaultHandler(dir / "no/such/folder.log"), Error);
}
