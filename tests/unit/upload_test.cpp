// Upload of the DVR store: the modes and their messages, FTP and SFTP against
// real servers on loopback, the Drive client by its fixed command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <fstream>

#include "pelk/vum/dak/monitoring/curlLibrary.hpp"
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
        // Without its time-outs the call would wait for ever.
        sharedState::state().ftp = {
            {"hostname", "127.0.0.1"}, {"username", "u"}, {"password", "p"}, {"remotePath", "/"}};
        CapturedLog log;
        SentSegments sent;
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
        EXPECT_EQ(log.lines(), (Lines{start, "ERRO: FTP Upload"}));
        ::close(fd);
    });
}

// ---- Servers that misbehave ---------------------------------------------------

// The disk monitor's settings for a pass that uploads by ftp and then cleans up.
void uploadAndCleanUpByFtp(const Json& server) {
    auto& s = sharedState::state();
    s.diskFreeLimit = 1000000000;  // more gigabytes than any disk has free
    s.diskUsageDVR = 1000000000;
    s.backupExterno = true;
    s.backupLocal = false;
    s.typeExterno = "ftp";
    s.ftp = server;
}

// The lines of a pass after its two measurements.
Lines afterMeasuring(const Lines& lines) { return lines.size() < 2 ? Lines{} : Lines(lines.begin() + 2, lines.end()); }

TEST_F(Upload, NothingIsDeletedThatTheServerDoesNotReportWhole) {
    const std::string s0 = "20240101-000000.mp4", s1 = "20240101-000001.mp4", s2 = "20240101-000002.mp4";
    const Lines entering = {"Entrando no modo de upload: ftp", start};
    const std::string unverified =
        "FTP: o servidor não informou o tamanho de 4 arquivo(s); esses arquivos ficam na máquina local.";
    struct Case {
        const char* what;
        const char* behaviour;
        Lines lines;  // of each of two passes, after "Subindo arquivos para nuvem..."
        long stores;  // after both passes
    };
    const std::vector<Case> cases = {
        // Keeps 20000 bytes of each 65536-byte segment and says it is done:
        // the first such segment fails the mode.
        {"keeps a part", "keeps-part", {"ERRO: FTP Upload", "ERRO: não conseguiu fazer upload dos arquivos."}, 2},
        // Closes the data connection after 20000 bytes and says it is done.
        {"cuts off", "cuts-off", {"ERRO: FTP Upload", "ERRO: não conseguiu fazer upload dos arquivos."}, 2},
        // Stores whole but tells a size 20000 bytes larger: no more the
        // segment than a shorter file is.
        {"reports more than it kept",
         "grows",
         {"ERRO: FTP Upload", "ERRO: não conseguiu fazer upload dos arquivos."},
         2},
        // Stores whole but never tells a size: sent once, never deleted.
        {"no SIZE", "no-size", {"Upload via FTP realizado", unverified, "Removendo arquivos do canal: c"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inSandbox([&] {
            Store store;
            for (const char* output : {"o1", "o2"})
                for (const auto& name : {s0, s1, s2}) makeFile(Store::segment("c", output, name), 65536);
            HostileFtp ftp(c.behaviour, 20000);
            uploadAndCleanUpByFtp(HostileFtp::record("/in"));
            Lines expected = entering;
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
            for (int pass = 0; pass < 2; ++pass) {
                CapturedLog log;
                monitoring::monitoringDiskPass(log.logger());
                EXPECT_EQ(afterMeasuring(log.lines()), expected) << "pass " << pass;
            }
            for (const char* output : {"o1", "o2"}) EXPECT_EQ(filesIn(Store::output("c", output)).size(), 3u) << output;
            EXPECT_EQ(ftp.count("STORED "), c.stores);
        });
    }
}

// The peak of this process's resident memory since the last reset, in bytes.
long long peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(Upload, AnEndlessNameListIsCutOffAndFailsTheMode) {
    inSandbox([] {
        Store store;
        fs::create_directories(Store::root() / "c");
        HostileFtp ftp("long-list", 128ll << 20);
        sharedState::state().ftp = HostileFtp::record("/in");
        resetPeakMemory();
        const long long before = peakMemory();
        CapturedLog log;
        SentSegments sent;
        EXPECT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 1);
        EXPECT_LT(peakMemory() - before, 64ll << 20) << "a listing of 128 MiB was kept";
        EXPECT_EQ(log.lines(), (Lines{start, "ERRO: FTP Upload"}));
        EXPECT_TRUE(waitFor(std::chrono::seconds(60), [&] { return ftp.count("LIST cut") == 1; }));
        EXPECT_EQ(ftp.count("LIST sent"), 0);
    });
}

// The output "o" of the channel "c" with a closed segment and its newest.
void closedAndNewest() {
    for (const char* name : {"20240101-000000.mp4", "20240101-000001.mp4"})
        makeFile(Store::segment("c", "o", name), 100);
}

TEST_F(Upload, RemotePathsGoToTheServerAsWritten) {
    inSandbox([] {
        Store store;
        closedAndNewest();

        // FTP: the server reads the path; its folders are all below its root.
        FtpServer ftp;
        for (const char* folder : {"sibling", "a", "b", "x", "y"}) fs::create_directories(ftp.path(folder));
        struct Case {
            std::string remotePath, change, landsIn;
        };
        for (const Case& c : std::vector<Case>{{"../sibling", "CWD ../sibling", "sibling"},
                                               {"a/../../b", "CWD a/../../b", "b"},
                                               {"/x/../y", "CWD /x/../y", "y"}}) {
            SCOPED_TRACE(c.remotePath);
            sharedState::state().ftp = ftp.record(c.remotePath);
            CapturedLog log;
            SentSegments sent;
            EXPECT_EQ(uploadDVRFiles(log.logger(), "ftp", sent), 0);
            auto received = ftp.received();
            EXPECT_NE(std::find(received.begin(), received.end(), c.change), received.end());
            EXPECT_EQ(filesIn(ftp.path(c.landsIn + "/c/o")).size(), 1u);
        }

        // SFTP: "link/.." is the parent of the link's target for the server,
        // not the folder that holds the link.
        SftpServer sftp;
        Home home;
        home.knownHosts(sftp.knownHostsLine() + "\n");
        const fs::path remote = sftp.work / "remote";
        fs::create_directories(remote / "real/inner");
        fs::create_directories(remote / "top/dest");
        fs::create_directory_symlink(remote / "real/inner", remote / "top/link");
        sharedState::state().sftp = sftp.record((remote / "top/link/../dest").string());
        CapturedLog log;
        SentSegments sent;
        EXPECT_EQ(uploadDVRFiles(log.logger(), "sftp", sent), 0);
        EXPECT_EQ(filesIn(remote / "real/dest/c/o").size(), 2u);
        EXPECT_FALSE(fs::exists(remote / "top/dest/c"));
    });
}

// ---- libcurl -------------------------------------------------------------------

bool curlMapped() { return readFile("/proc/self/maps").find("libcurl") != std::string::npos; }

// Where the loader finds libcurl.so.4.
std::string systemCurl() {
    TempDir dir;
    mustRun("ldconfig -p > " + dir / "cache");
    for (const auto& line : splitLines(readFile(dir / "cache"))) {
        auto arrow = line.find(" => ");
        if (line.find("libcurl.so.4 (") != std::string::npos && arrow != std::string::npos)
            return line.substr(arrow + 4);
    }
    throw std::runtime_error("no libcurl.so.4 on this machine");
}

TEST_F(Upload, ALibcurlThatCannotBeUsedIsNamedInTheLogOnce) {
    struct Case {
        const char* what;
        std::string standIn;  // mounted over the system's libcurl
        std::string cause;    // a part of the message
    };
    TempDir dir;
    writeFile(dir / "empty.so", "");
    const std::vector<Case> cases = {
        {"not a library", dir / "empty.so", "ERRO: não conseguiu carregar a libcurl: cannot load libcurl.so.4: "},
        {"too old", VUMDAK_FAKE_DIR "/libcurl-old.so",
         "ERRO: não conseguiu carregar a libcurl: libcurl.so.4 is libcurl 7.84.0; the uploads need 7.85.0 or later"},
    };
    const std::string library = systemCurl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inSandbox([&] {
            ASSERT_FALSE(curlMapped()) << "an earlier test loaded libcurl into the test program";
            bindMount(c.standIn, library);
            Store store;
            sharedState::state().ftp = HostileFtp::record("/in");
            sharedState::state().sftp = HostileFtp::record("/in");
            // The cause with the first failure only, whichever mode it was.
            const std::vector<std::pair<const char*, const char*>> calls = {
                {"ftp", "ERRO: FTP Upload"}, {"sftp", "ERRO: SFTP Upload"}, {"ftp", "ERRO: FTP Upload"}};
            for (std::size_t i = 0; i < calls.size(); ++i) {
                CapturedLog log;
                SentSegments sent;
                EXPECT_EQ(uploadDVRFiles(log.logger(), calls[i].first, sent), 1);
                Lines lines = log.lines();
                if (i == 0) {
                    ASSERT_EQ(lines.size(), 3u);
                    EXPECT_EQ(lines[1].rfind(c.cause, 0), 0u) << lines[1];
                    lines.erase(lines.begin() + 1);
                }
                EXPECT_EQ(lines, (Lines{start, calls[i].second})) << i;
            }
        });
    }
}

// An option that libcurl refuses, and the request it belongs to would run
// without it: the host-key check, the protocol list or a time-out.
CURLoption refusedOption;
decltype(&::curl_easy_setopt) realSetopt;
CURLcode refusingSetopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option == refusedOption)
        rc = CURLE_UNKNOWN_OPTION;
    else if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = realSetopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = realSetopt(handle, option, va_arg(args, void*));
    else
        rc = realSetopt(handle, option, va_arg(args, curl_off_t));
    va_end(args);
    return rc;
}

TEST_F(Upload, AnOptionThatLibcurlRefusesFailsTheMode) {
    inSandbox([] {
        Store store;
        closedAndNewest();
        FtpServer ftp;
        fs::create_directories(ftp.path("in"));
        SftpServer sftp;
        Home home;
        home.knownHosts(sftp.knownHostsLine() + "\n");
        const fs::path remote = sftp.work / "remote";
        sharedState::state().ftp = ftp.record("/in");
        sharedState::state().sftp = sftp.record(remote.string());

        auto& library = monitoring::curlLibrary();
        realSetopt = library.easy_setopt;
        library.easy_setopt = refusingSetopt;
        struct Case {
            const char* mode;
            CURLoption option;
        };
        const std::vector<Case> cases = {
            {"ftp", CURLOPT_PROTOCOLS_STR},    {"ftp", CURLOPT_PATH_AS_IS},
            {"ftp", CURLOPT_CONNECTTIMEOUT},   {"ftp", CURLOPT_SERVER_RESPONSE_TIMEOUT},
            {"ftp", CURLOPT_TIMEOUT},          {"ftp", CURLOPT_LOW_SPEED_TIME},
            {"sftp", CURLOPT_PROTOCOLS_STR},   {"sftp", CURLOPT_SSH_KNOWNHOSTS},
            {"sftp", CURLOPT_SSH_KEYFUNCTION}, {"sftp", CURLOPT_TIMEOUT},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.option));
            refusedOption = c.option;
            CapturedLog log;
            SentSegments sent;
            EXPECT_EQ(uploadDVRFiles(log.logger(), c.mode, sent), 1);
            const bool isFtp = c.mode == std::string("ftp");
            EXPECT_EQ(log.lines(), (Lines{start, isFtp ? "ERRO: FTP Upload" : "ERRO: SFTP Upload"}));
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(ftp.stores(), 0);
        EXPECT_FALSE(fs::exists(remote));
        library.easy_setopt = realSetopt;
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

// ---- Both server modes ----------------------------------------------------------

// This process's open descriptors, the one that lists them included.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(Upload, NoDescriptorOutlivesTheSegmentsItSent) {
    inSandbox([] {
        Store store;
        FtpServer ftp;
        SftpServer sftp;
        Home home;
        home.knownHosts(sftp.knownHostsLine() + "\n");
        // Three closed segments and the newest in each of four output folders.
        for (const char* channel : {"c1", "c2"})
            for (const char* output : {"o1", "o2"})
                for (int k = 0; k < 4; ++k)
                    makeFile(Store::segment(channel, output, "20240101-00000" + std::to_string(k) + ".mp4"), 4096);
        sharedState::state().ftp = ftp.record("/in");
        sharedState::state().sftp = sftp.record(sftp.work / "remote");
        CapturedLog log;  // one log for every pass: a log keeps its file open
        auto pass = [&](const char* mode) {
            // Without the copies of the last pass every closed segment is sent
            // again over FTP; SFTP sends every file each time.
            fs::remove_all(ftp.path("in"));
            fs::create_directories(ftp.path("in"));
            SentSegments sent;
            EXPECT_EQ(uploadDVRFiles(log.logger(), mode, sent), 0) << mode;
            return sent.size();
        };
        // A first pass of each mode loads what stays loaded (libcurl, its
        // protocol libraries).
        pass("ftp");
        pass("sftp");
        const long stores = ftp.stores();
        const std::size_t before = openDescriptors();
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(pass("ftp"), 12u) << round;
            EXPECT_EQ(pass("sftp"), 12u) << round;
        }
        EXPECT_EQ(ftp.stores() - stores, 36);
        EXPECT_EQ(openDescriptors(), before) << "descriptors left open by 3 passes of 12 and 16 files";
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
        ::setenv("FAKE_DRIVE_SLEEP", "600", 1);
        monitoring::uploadLimits().drive = std::chrono::seconds(1);
        CapturedLog log;
        SentSegments sent;
        auto began = std::chrono::steady_clock::now();
        EXPECT_NE(uploadDVRFiles(log.logger(), "drive", sent), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
        EXPECT_EQ(log.lines(), (Lines{start, "ERRO: Google Drive"}));
        EXPECT_TRUE(sent.empty());
    });
}

}  // namespace
