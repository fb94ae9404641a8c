// Upload of the DVR store: the modes and their messages, FTP and SFTP against
// real servers on loopback, the Drive client by its fixed command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "upload_servers.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using monitoring::SentSegments;
using monitoring::uploadDVRFiles;
using platform::Json;
using namespace vumdak::test;

namespace {

using Lines = std::vector<std::string>;
const std::string start = "Subindo arquivos para nuvem...";

// Nothing that names the server, the account or the remote folder.
Lines secretsOf(const Json& server) {
    Lines texts;
    for (const char* key : {"hostname", "username", "password", "remotePath"})
        texts.push_back(platform::textOf(server[key]));
    return texts;
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override { monitoring::uploadLimits() = {}; }
};

TEST_F(Upload, ModesAreMatchedExactly) {
    sharedState::state().ftp = {{"hostname", "127.0.0.1"}};
    sharedState::state().sftp = 5;
    struct Case {
        std::string mode;
        int result;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"FTP", 1, {start}},
        {" ftp", 1, {start}},
        {"ftp ", 1, {start}},
        {"Drive", 1, {start}},
        {"", 1, {start}},
        {"scp", 1, {start, "ERRO: modo não disponível"}},
        // No client on this machine: what the shell would give.
        {"drive", 127, {start, "ERRO: Google Drive"}},
    };
    for (const auto& c : cases) {
        // Never a real client of this machine.
        if (c.mode == "drive" && fs::exists(monitoring::driveClient)) continue;
        CapturedLog log;
        SentSegments sent;
        EXPECT_EQ(uploadDVRFiles(log.logger(), c.mode, sent), c.result) << "[" << c.mode << "]";
        EXPECT_EQ(log.lines(), c.lines) << "[" << c.mode << "]";
        EXPECT_TRUE(sent.empty());
    }
    // A server record without its four texts fails before any connection.
    for (const char* mode : {"ftp", "sftp"}) {
        CapturedLog log;
        SentSegments sent;
        EXPECT_THROW(uploadDVRFiles(log.logger(), mode, sent), platform::Error) << mode;
        EXPECT_EQ(log.lines(), Lines{start}) << mode;
    }
}

// ---- FTP ---------------------------------------------------------------------

TEST_F(Upload, FtpSendsAllButTheNewestSegmentOfEachOutputAndARepeatSendsNone) {
    inSandbox([] {
        Store store;
        FtpServer ftp;
        fs::create_directories(ftp.path("dvr-target"));
        {
            RecordedChannel channel("chan1", {"720p", "480p"});
            ASSERT_TRUE(channel.segments(3, {"720p", "480p"}));
            channel.stop();
        }
        const Json server = ftp.record("/dvr-target");
        sharedState::state().ftp = server;

        CapturedLog log;
        SentSegments sent;
        ASSERT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 0);
        EXPECT_EQ(log.lines(), (Lines{start, "Upload via FTP realizado"}));
        EXPECT_FALSE(logHolds(log.lines(), secretsOf(server)));

        SentSegments expected;
        for (const char* output : {"720p", "480p"}) {
            auto local = filesIn(Store::output("chan1", output));
            ASSERT_GE(local.size(), 3u);
            local.erase(std::prev(local.end()));
            EXPECT_EQ(filesIn(ftp.path("dvr-target/chan1") / output), local) << output;
            for (const auto& [name, size] : local) {
                expected[Store::segment("chan1", output, name)] = size;
                EXPECT_EQ(readFile(ftp.path("dvr-target/chan1") / output / name),
                          readFile(Store::segment("chan1", output, name)));
            }
        }
        EXPECT_EQ(sent, expected);
        const long stores = ftp.stores();
        EXPECT_EQ(stores, static_cast<long>(expected.size()));

        // Everything is there whole: nothing is sent again, and all of it
        // still counts as on the server.
        CapturedLog again;
        SentSegments sentAgain;
        ASSERT_EQ(uploadDVRFiles(again.logger(), "ftp", sentAgain), 0);
        EXPECT_EQ(ftp.stores(), stores);
        EXPECT_EQ(sentAgain, expected);
    });
}

TEST_F(Upload, FtpSendsAFileCutShortAgainAndKeepsOneThatIsWhole) {
    inSandbox([] {
        Store store;
        FtpServer ftp;
        for (const char* name : {"20240101-000000.mp4", "20240101-000001.mp4", "20240101-000002.mp4"})
            makeFile(Store::segment("c", "o", name), 5000);
        // A transfer cut off earlier left the first short; the second is whole.
        makeFile(ftp.path("dvr/c/o/20240101-000000.mp4"), 1200);
        fs::copy_file(Store::segment("c", "o", "20240101-000001.mp4"), ftp.path("dvr/c/o/20240101-000001.mp4"));
        // A remote folder below the login folder, named without a leading "/".
        sharedState::state().ftp = ftp.record("dvr");

        CapturedLog log;
        SentSegments sent;
        ASSERT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 0);
        EXPECT_EQ(ftp.stores(), 1) << "only the short file is sent";
        EXPECT_EQ(readFile(ftp.path("dvr/c/o/20240101-000000.mp4")),
                  readFile(Store::segment("c", "o", "20240101-000000.mp4")));
        EXPECT_EQ(sent, (SentSegments{{Store::segment("c", "o", "20240101-000000.mp4"), 5000},
                                      {Store::segment("c", "o", "20240101-000001.mp4"), 5000}}));
        EXPECT_FALSE(fs::exists(ftp.path("dvr/c/o/20240101-000002.mp4")));
    });
}

TEST_F(Upload, FtpFailuresAndEdges) {
    inSandbox([] {
        Store store;
        FtpServer ftp;
        fs::create_directories(ftp.path("in"));
        auto run = [&](const Json& server) {
            sharedState::state().ftp = server;
            CapturedLog log;
            SentSegments sent;
            int result = uploadDVRFiles(log.logger(), "ftp", sent);
            EXPECT_FALSE(logHolds(log.lines(), secretsOf(server)));
            return std::make_tuple(result, log.lines(), sent);
        };
        const Lines failed = {start, "ERRO: FTP Upload"};
        const Lines done = {start, "Upload via FTP realizado"};

        // An empty store: connected, changed into the folder, done.
        EXPECT_EQ(run(ftp.record("/in")), std::make_tuple(0, done, SentSegments{}));

        // A folder of the server that does not exist: nothing is made.
        fs::create_directories(Store::output("c1", "o"));
        makeFile(Store::segment("c1", "o", "20240101-000000.mp4"), 10);
        EXPECT_EQ(run(ftp.record("/missing-folder")), std::make_tuple(1, failed, SentSegments{}));
        EXPECT_FALSE(fs::exists(ftp.path("missing-folder")));

        // An output folder with its newest segment alone: the folders are
        // made, nothing is stored.
        EXPECT_EQ(run(ftp.record("/in")), std::make_tuple(0, done, SentSegments{}));
        EXPECT_TRUE(fs::is_directory(ftp.path("in/c1/o")));
        EXPECT_EQ(ftp.stores(), 0);

        // A host text that would change the address is no host name.
        Json odd = ftp.record("/in");
        odd["hostname"] = "127.0.0.1#";
        makeFile(Store::segment("c1", "o", "20240101-000001.mp4"), 10);
        EXPECT_EQ(run(odd), std::make_tuple(1, failed, SentSegments{}));
        EXPECT_EQ(ftp.stores(), 0);

        // A refused login, a store entry that is no folder, a missing store.
        Json wrong = ftp.record("/in");
        wrong["password"] = "not-the-password";
        EXPECT_EQ(run(wrong), std::make_tuple(1, failed, SentSegments{}));
        makeFile(Store::root() / "stray-file", 3);
        EXPECT_EQ(std::get<0>(run(ftp.record("/in"))), 1);
        fs::remove_all(Store::root());
        EXPECT_EQ(std::get<0>(run(ftp.record("/in"))), 1);
    });
}

TEST_F(Upload, FtpServerThatNeverAnswersFailsInBoundedTime) {
    inSandbox([] {
        // Takes the connection and says nothing.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(21);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        monitoring::uploadLimits().response = std::chrono::seconds(1);
        monitoring::uploadLimits().request = std::chrono::seconds(2);
        sharedState::state().ftp = {
            {"hostname", "127.0.0.1"}, {"username", "u"}, {"password", "p"}, {"remotePath", "/"}};
        CapturedLog log;
        SentSegments sent;
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(log.lines(), (Lines{start, "ERRO: FTP Upload"}));
        ::close(fd);
    });
}

// ---- SFTP --------------------------------------------------------------------

TEST_F(Upload, SftpSendsEveryFileWithItsModificationTimeEachTime) {
    inSandbox([] {
        Store store;
        SftpServer sftp;
        Home home;
        home.knownHosts(sftp.knownHostsLine() + "\n");
        const std::vector<std::string> files = {"a/o1/20240101-000000.mp4", "a/o1/20240101-000001.mp4",
                                                "a/o2/20240101-000000.mp4", "b/o1/20240102-000000.mp4"};
        std::time_t mtime = 1700000000;
        for (const auto& f : files) {
            makeFile(Store::root() / f, 3000 + f.size());
            timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (Store::root() / f).c_str(), times, 0), 0);
            mtime += 100;
        }
        fs::create_directories(Store::output("b", "empty"));
        const std::string remote = sftp.work / "remote";
        const Json server = sftp.record(remote);
        sharedState::state().sftp = server;

        for (int round = 0; round < 2; ++round) {
            CapturedLog log;
            SentSegments sent;
            ASSERT_EQ(uploadDVRFiles(log.logger(), "sftp", sent), 0) << round;
            EXPECT_EQ(log.lines(), (Lines{start, "Upload via SFTP realizado"}));
            EXPECT_FALSE(logHolds(log.lines(), secretsOf(server)));
            for (const auto& f : files) {
                struct stat local {
                }, sentCopy{};
                ASSERT_EQ(::stat((Store::root() / f).c_str(), &local), 0);
                ASSERT_EQ(::stat((remote + "/" + f).c_str(), &sentCopy), 0) << f;
                EXPECT_EQ(readFile(remote + "/" + f), readFile(Store::root() / f)) << f;
                EXPECT_EQ(sentCopy.st_mtim.tv_sec, local.st_mtim.tv_sec) << f;
            }
            EXPECT_TRUE(fs::is_directory(remote + "/b/empty"));
            // Only closed segments count as sent whole, never a folder's newest.
            EXPECT_EQ(sent, (SentSegments{{Store::segment("a", "o1", "20240101-000000.mp4"), 3024}}));
            // Cut the copies short: the next round sends every file again.
            for (const auto& f : files) fs::resize_file(remote + "/" + f, 10);
        }
    });
}

TEST_F(Upload, SftpRefusesAHostKeyItDoesNotKnow) {
    inSandbox([] {
        Store store;
        SftpServer sftp;
        Home home;
        makeFile(Store::segment("a", "o", "20240101-000000.mp4"), 100);
        makeFile(Store::segment("a", "o", "20240101-000001.mp4"), 100);
        mustRun("ssh-keygen -q -t ed25519 -N '' -f " + home.dir / "other");
        auto other = readFile(home.dir / "other.pub");
        const std::string remote = sftp.work / "remote";
        sharedState::state().sftp = sftp.record(remote);
        // Another key for this host, and no known hosts at all.
        for (const std::string& known : {"127.0.0.1 " + other.substr(0, other.rfind(' ')) + "\n", std::string()}) {
            if (known.empty())
                fs::remove(home.dir / ".ssh/known_hosts");
            else
                home.knownHosts(known);
            CapturedLog log;
            SentSegments sent;
            EXPECT_EQ(uploadDVRFiles(log.logger(), "sftp", sent), 1);
            EXPECT_EQ(log.lines(), (Lines{start, "ERRO: SFTP Upload"}));
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(fs::exists(remote));
        }
    });
}

// ---- Drive client --------------------------------------------------------------

TEST_F(Upload, DriveRunsTheClientAndCountsOnlyAPushOfTheStore) {
    inSandbox([] {
        Store store;
        Home home;
        DriveClient drive;
        for (const char* name : {"20240101-000000.mp4", "20240101-000001.mp4", "20240101-000002.mp4"})
            makeFile(Store::segment("c", "o", name), 10);
        const std::string gdrive = home.dir / "gdrive";
        const Lines args = {"arg: push",     "arg: -no-clobber",      "arg: -no-prompt",
                            "arg: -hidden",  "arg: -ignore-checksum", "arg: -ignore-name-clashes",
                            "arg: " + gdrive};
        struct Case {
            const char* what;
            bool linked;
            const char* exit;
            int result;
            Lines lines;
            bool sentAll;
        };
        const std::vector<Case> cases = {
            {"a folder of its own",
             false,
             "0",
             0,
             {start, "Upload via Google Drive realizado",
              "Google Drive: ~/gdrive não é a pasta do DVR; nenhum arquivo local será removido."},
             false},
            {"a link to the store", true, "0", 0, {start, "Upload via Google Drive realizado"}, true},
            {"a failing client", true, "3", 3, {start, "ERRO: Google Drive"}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(gdrive);
            if (c.linked)
                fs::create_directory_symlink(Store::root(), gdrive);
            else
                fs::create_directories(gdrive);
            fs::remove(drive.log);
            ::setenv("FAKE_DRIVE_EXIT", c.exit, 1);
            CapturedLog log;
            SentSegments sent;
            EXPECT_EQ(uploadDVRFiles(log.logger(), "drive", sent), c.result);
            EXPECT_EQ(log.lines(), c.lines);
            SentSegments all = {{Store::segment("c", "o", "20240101-000000.mp4"), 10},
                                {Store::segment("c", "o", "20240101-000001.mp4"), 10}};
            EXPECT_EQ(sent, c.sentAll ? all : SentSegments{});
            // Its fixed command line, no shell, and only its three standard streams.
            Lines recorded = drive.recorded();
            ASSERT_EQ(recorded.size(), args.size() + 4);
            EXPECT_EQ(Lines(recorded.begin(), recorded.begin() + args.size()), args);
            for (std::size_t fd = 0; fd < 3; ++fd)
                EXPECT_EQ(recorded[args.size() + fd].rfind("fd: " + std::to_string(fd) + " ", 0), 0u);
            EXPECT_EQ(recorded.back(), std::string("exit: ") + c.exit);
        }

        // A client that does not end in time is stopped: the mode fails.
        ::setenv("FAKE_DRIVE_EXIT", "0", 1);
        ::setenv("FAKE_DRIVE_SLEEP", "30", 1);
        monitoring::uploadLimits().drive = std::chrono::seconds(1);
        CapturedLog log;
        SentSegments sent;
        auto began = std::chrono::steady_clock::now();
        EXPECT_NE(uploadDVRFiles(log.logger(), "drive", sent), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(log.lines(), (Lines{start, "ERRO: Google Drive"}));
        EXPECT_TRUE(sent.empty());
    });
}

}  // namespace
