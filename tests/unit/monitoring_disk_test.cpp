// The disk monitor: measuring the DVR store and the free space, the limits,
// the upload modes, the clean-up or keeping after each success, and a pass
// against a real FTP server while the real recorder writes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "upload_servers.hpp"

namespace fs = std::filesystem;
using namespace pelk::vum::dak;
using monitoring::monitoringDiskPass;
using platform::Json;
using namespace vumdak::test;

namespace {

using Lines = std::vector<std::string>;
// Logged at the opening of each attempt; the clean-up test also looks for it to tell a step that
// begins a mode from one that follows an upload.
const std::string start = "Subindo arquivos para nuvem...";

// Settings of a pass that measures and uploads nothing.
void quietSettings() {
    auto& s = sharedState::state();
    // Free space is never below 0 and no test store comes near 1000000 Gb, so neither limit is
    // passed and nothing is uploaded, although backupExterno is on. A test that wants an upload
    // changes one of the two limits afterwards.
    s.diskFreeLimit = 0;
    s.diskUsageDVR = 1000000;
    s.backupExterno = true;
    s.backupLocal = false;
    s.typeExterno = "scp";
    s.timeSleepDVR = 60;
    monitoring::uploadLimits() = {};
    // Taken once, at the first call, so that call has to come before a test puts its own function
    // in freeSpaceOfRoot. Each later call puts the kept one back, which undoes a fixed value left
    // by an earlier case.
    static const auto measured = monitoring::freeSpaceOfRoot();
    monitoring::freeSpaceOfRoot() = measured;
}

// The lines of a pass after its two measurements.
Lines afterMeasuring(const Lines& lines) { return lines.size() < 2 ? Lines{} : Lines(lines.begin() + 2, lines.end()); }

// Whole gigabytes of 10^9 bytes, with the rest cut off, as in the log line this is compared with:
// 50999999999 bytes count as 50.
long long freeGigabytes() { return static_cast<long long>(fs::space("/").available / 1000000000); }

// The file has to exist before resize_file can lengthen it. No data is written, so where the file
// system supports holes a file of several gigabytes takes almost no disk, while its length is what
// the measurement adds up.
void sparseFile(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    writeFile(path.string(), "");
    fs::resize_file(path, size);
}

TEST(DiskMonitor, MeasuresTheStoreInWholeGigabytes) {
    inSandbox([] {
        quietSettings();
        sharedState::state().backupExterno = false;
        Store store;
        TempDir outside;
        sparseFile(outside / "big", 5000000000);
        struct Case {
            const char* what;
            std::function<void()> make;
            const char* usage;
        };
        // The cases share one store and build on each other, so their order matters. The third
        // leaves 400000000 + 599999999 = 999999999 bytes, still 0 Gb; the fourth adds a single
        // byte and reaches 1 Gb. Following either of its links would add the 5000000000 bytes of
        // the outside file and show at least 6 Gb.
        const std::vector<Case> cases = {
            {"no store", [] { fs::remove_all(Store::root()); }, "Uso de disco (DVR): 0 Gb"},
            {"a store that is a file", [] { writeFile(Store::root().string(), "x"); }, "Uso de disco (DVR): 0 Gb"},
            {"one byte short of a gigabyte",
             [] {
                 // The case before left a plain file where the store's directory belongs; it has
                 // to go before directories can be made there.
                 fs::remove(Store::root());
                 sparseFile(Store::root() / "top", 400000000);
                 sparseFile(Store::segment("c", "o", "20240101-000000.mp4"), 599999999);
             },
             "Uso de disco (DVR): 0 Gb"},
            {"exactly a gigabyte, links not followed",
             [&] {
                 sparseFile(Store::segment("c", "o", "20240101-000001.mp4"), 1);
                 fs::create_directory_symlink(outside.path(), Store::root() / "c" / "linked");
                 fs::create_symlink(outside / "big", Store::output("c", "o") / "link.mp4");
             },
             "Uso de disco (DVR): 1 Gb"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            c.make();
            CapturedLog log;
            // Other work on the machine can move the free space during the pass, so it is read on
            // both sides of it and either value is accepted.
            long long before = freeGigabytes();
            monitoringDiskPass(log.logger());
            long long after = freeGigabytes();
            auto lines = log.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], c.usage);
            EXPECT_TRUE(lines[1] == "Espaco livre: " + std::to_string(before) + " Gb" ||
                        lines[1] == "Espaco livre: " + std::to_string(after) + " Gb")
                << lines[1];
        }
    });
}

TEST(DiskMonitor, UploadsOnlyPastAStrictLimitWithBackupOn) {
    inSandbox([] {
        Store store;
        // Sets the usage side for every case: 2 Gb is not past a limit of 2, but is past 1 and
        // past 1.5.
        sparseFile(Store::root() / "c" / "o" / "20240101-000000.mp4", 2000000000);  // 2 Gb
        // The mode scp is refused as not available, so an attempt shows in the log without any
        // server and without a file leaving the store.
        const Lines upload = {"Entrando no modo de upload: scp", start, "ERRO: modo não disponível",
                              "ERRO: não conseguiu fazer upload dos arquivos."};
        struct Case {
            const char* what;
            Json freeLimit, usageLimit, backupExterno;
            bool uploads;
            // The free space held at this many bytes; the real one moves
            // under other work, so the edge of its limit is tested so.
            std::optional<std::uintmax_t> freeBytes = std::nullopt;
        };
        // In gigabytes, far more than a disk has free, so the free-space limit is passed on
        // whatever machine runs this.
        const Json huge = 1000000000000LL;
        // Either limit alone is enough for an upload. The text "not read" would end the pass if it
        // were compared, so that case shows that the usage limit is left alone once the free space
        // is too low. A fixed 50999999999 bytes is 50 Gb, not below 50; 49999999999 is 49 Gb and
        // is. For backupExterno the number 1 counts as on, the text "true" does not.
        const std::vector<Case> cases = {
            {"both within", 0, 2, true, false},
            {"store beyond", 0, 1, true, true},
            {"store beyond a real limit", 0, 1.5, true, true},
            {"free space below", huge, 1000, true, true},
            {"free space below, the store limit not read", huge, "not read", true, true},
            {"backup off", huge, 1, false, false},
            {"backup on as 1", huge, 1, 1, true},
            {"backup as a text", huge, 1, "true", false},
            {"free space at its limit", 50, 1000, true, false, 50999999999},
            {"free space a gigabyte below", 50, 1000, true, true, 49999999999},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Has to run before the case's own values go in: it also takes away the fixed free
            // space of the case before.
            quietSettings();
            auto& s = sharedState::state();
            s.diskFreeLimit = c.freeLimit;
            s.diskUsageDVR = c.usageLimit;
            s.backupExterno = c.backupExterno;
            if (c.freeBytes) monitoring::freeSpaceOfRoot() = [bytes = *c.freeBytes] { return bytes; };
            CapturedLog log;
            monitoringDiskPass(log.logger());
            EXPECT_EQ(log.lines().at(0), "Uso de disco (DVR): 2 Gb");
            EXPECT_EQ(afterMeasuring(log.lines()), c.uploads ? upload : Lines{});
        }
        // A limit that is no number ends the pass (and the monitor).
        quietSettings();
        // A text is not converted, even one that reads as a number. The error comes at the
        // comparison, after both measurements were logged, hence the two lines below.
        sharedState::state().diskFreeLimit = "10";
        CapturedLog log;
        EXPECT_THROW(monitoringDiskPass(log.logger()), platform::Error);
        EXPECT_EQ(log.lines().size(), 2u);
    });
}

TEST(DiskMonitor, ModesSplitAtEveryCommaWithBlanksKept) {
    quietSettings();
    // Even an empty store uses 0 Gb, which is more than -1, so each pass goes on to the upload
    // modes whatever the store holds.
    sharedState::state().diskUsageDVR = -1;
    // The lines of one failed mode. Only the exact name scp gets the extra "não disponível" line;
    // " scp" and the empty mode match no known name and go straight to the failure line.
    auto attempt = [](const std::string& mode) {
        Lines lines = {"Entrando no modo de upload: " + mode, start};
        if (mode == "scp") lines.push_back("ERRO: modo não disponível");
        lines.push_back("ERRO: não conseguiu fazer upload dos arquivos.");
        return lines;
    };
    auto attempts = [&](const std::vector<std::string>& modes) {
        Lines lines;
        for (const auto& m : modes)
            for (const auto& l : attempt(m)) lines.push_back(l);
        return lines;
    };
    // Empty pieces count as modes: "scp, scp,,scp" gives four attempts, "" one and "," two. The
    // entries of a list are taken as they stand, and an empty list gives no attempt at all.
    const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
        {"scp, scp,,scp", {"scp", " scp", "", "scp"}},   {"", {""}},          {",", {"", ""}},
        {Json::array({"scp", " scp"}), {"scp", " scp"}}, {Json::array(), {}},
    };
    for (const auto& [typeExterno, modes] : cases) {
        SCOPED_TRACE(typeExterno.dump());
        sharedState::state().typeExterno = typeExterno;
        CapturedLog log;
        monitoringDiskPass(log.logger());
        EXPECT_EQ(afterMeasuring(log.lines()), attempts(modes));
    }
    // A mode that is no text, after the ones before it; no list or text at all.
    for (const Json& typeExterno : {Json::array({"scp", 5}), Json(5), Json::object()}) {
        SCOPED_TRACE(typeExterno.dump());
        sharedState::state().typeExterno = typeExterno;
        CapturedLog log;
        EXPECT_ANY_THROW(monitoringDiskPass(log.logger()));
        // The list fails only when its second entry is reached, so the attempt with scp is already
        // in the log; the number and the object fail before any attempt.
        EXPECT_EQ(afterMeasuring(log.lines()), typeExterno.is_array() ? attempt("scp") : Lines{});
    }
}

TEST(DiskMonitor, AfterEachSuccessCleansUpOrKeeps) {
    inSandbox([] {
        Store store;
        Home home;
        DriveClient drive;
        fs::create_directory_symlink(Store::root(), home.dir / "gdrive");
        const std::vector<std::string> names = {"20240101-000000.mp4", "20240101-000001.mp4", "20240101-000002.mp4"};
        // Brings the store back to three segments before each case, since a clean-up in the case
        // before leaves only the last of them.
        auto fill = [&] {
            for (const auto& name : names) makeFile(Store::segment("c", "o", name), 10);
        };
        const Lines drove = {start, "Upload via Google Drive realizado"};
        const Lines cleaned = {"Removendo arquivos do canal: c"};
        // The steps hold the expected log in blocks, without the line that names the mode, and
        // left is the number of segments still in the output's directory after the pass.
        struct Case {
            const char* what;
            const char* modes;
            Json backupLocal;
            const char* exit;
            std::vector<Lines> steps;
            std::size_t left;
        };
        const Lines kept = {"Arquivos mantidos na máquina local."};
        const Lines failed = {"ERRO: não conseguiu fazer upload dos arquivos."};
        // With "drive,drive" the second success cleans up again, though only one segment is left
        // by then. A backupLocal of "false" as a text is neither value: the upload succeeds, yet
        // the failure line follows and all three segments stay.
        const std::vector<Case> cases = {
            {"clean-up after each success", "drive,drive", false, "0", {drove, cleaned, drove, cleaned}, 1},
            {"backupLocal 0 cleans up too", "drive", 0, "0", {drove, cleaned}, 1},
            {"local copies kept", "drive", true, "0", {drove, kept}, 3},
            {"backupLocal neither true nor false", "drive", "false", "0", {drove, failed}, 3},
            {"a failed upload", "drive", false, "1", {{start, "ERRO: Google Drive"}, failed}, 3},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fill();
            quietSettings();
            auto& s = sharedState::state();
            s.diskUsageDVR = -1;
            s.typeExterno = c.modes;
            s.backupLocal = c.backupLocal;
            ::setenv("FAKE_DRIVE_EXIT", c.exit, 1);
            CapturedLog log;
            monitoringDiskPass(log.logger());
            Lines expected;
            for (const auto& step : c.steps) {
                // Only a block that opens an attempt has the mode line before it; the blocks for
                // clean-up, keeping and failure belong to the attempt above them.
                if (step.front() == start) expected.push_back("Entrando no modo de upload: drive");
                expected.insert(expected.end(), step.begin(), step.end());
            }
            EXPECT_EQ(afterMeasuring(log.lines()), expected);
            EXPECT_EQ(filesIn(Store::output("c", "o")).size(), c.left);
            // The newest segment has to outlive every clean-up, because a recorder may still be
            // writing it.
            EXPECT_TRUE(fs::exists(Store::segment("c", "o", names.back())));
        }
    });
}

TEST(DiskMonitor, PastALimitUploadsAndKeepsOnlyWhatWasNotSentWhole) {
    inSandbox([] {
        Store store;
        Home home;
        FtpServer ftp;
        fs::create_directories(ftp.path("dvr"));
        const std::vector<std::string> outputs = {"720p", "480p"};
        RecordedChannel channel("chan1", outputs);
        ASSERT_TRUE(channel.segments(3, outputs));

        quietSettings();
        auto& s = sharedState::state();
        // Passes the usage limit whatever the recorder has written so far. The modes then run in
        // order: FTP succeeds and is followed by a clean-up, SFTP fails and must not be followed
        // by one.
        s.diskUsageDVR = -1;
        s.typeExterno = "ftp,sftp";  // nothing answers SFTP
        s.ftp = ftp.record("/dvr");
        s.sftp = {{"hostname", "127.0.0.1"}, {"username", "u"}, {"password", "p"}, {"remotePath", "/x"}};
        // Names and sizes as they stand before the pass, for telling afterwards whether a
        // recording was lost or sent only in part. The recorders add segments meanwhile, so the
        // later listing can hold names that are missing here.
        std::map<std::string, std::map<std::string, std::uintmax_t>> before;
        for (const auto& o : outputs) before[o] = filesIn(Store::output("chan1", o));

        // The recorders go on writing while the pass uploads and cleans up.
        CapturedLog log;
        monitoringDiskPass(log.logger());
        EXPECT_EQ(afterMeasuring(log.lines()),
                  (Lines{"Entrando no modo de upload: ftp", start, "Upload via FTP realizado",
                         "Removendo arquivos do canal: chan1", "Entrando no modo de upload: sftp", start,
                         "ERRO: SFTP Upload", "ERRO: não conseguiu fazer upload dos arquivos."}));
        EXPECT_FALSE(logHolds(log.lines(), {"127.0.0.1", ftp.user, ftp.password, "/dvr", "/x"}));

        for (const auto& o : outputs) {
            SCOPED_TRACE(o);
            auto local = filesIn(Store::output("chan1", o));
            auto remote = filesIn(ftp.path("dvr/chan1") / o);
            EXPECT_FALSE(remote.empty());
            // What went whole is gone here; nothing else went.
            for (const auto& [name, size] : remote) EXPECT_EQ(local.count(name), 0u) << name;
            // No recording is lost: each one closed before the pass is here
            // or there whole, and the one then being written is here or there.
            auto closed = before[o];
            // The map is ordered by name and the names are times, so the last one is the segment
            // being written. The checks below need at least one more before it, as closed.begin()
            // is read after this one is erased.
            const std::string writing = closed.rbegin()->first;
            closed.erase(writing);
            for (const auto& [name, size] : closed)
                EXPECT_TRUE(local.count(name) || (remote.count(name) && remote[name] == size)) << name;
            // No size is compared here: the segment was still growing when its size was noted.
            EXPECT_TRUE(local.count(writing) || remote.count(writing)) << writing;
            // The clean-up did delete here what went there.
            EXPECT_FALSE(local.count(closed.begin()->first)) << closed.begin()->first;
        }
    });
}

TEST(DiskMonitor, RunsAPassAfterTenSecondsThenOneAfterEveryWait) {
    inSandbox([] {
        Store store;
        quietSettings();
        auto& s = sharedState::state();
        s.backupExterno = false;
        // Short, so that nearly all of the time until the fourth line is the first wait of ten
        // seconds.
        s.timeSleepDVR = 0.2;
        CapturedLog log;
        auto began = std::chrono::steady_clock::now();
        // An exception that leaves a thread's function ends the whole process, so it is carried
        // out in this pointer, which is read only after the join.
        std::exception_ptr ended;
        std::thread monitor([&] {
            try {
                monitoring::monitoringDisk(log.logger());
            } catch (...) {
                ended = std::current_exception();
            }
        });
        // Each pass logs two lines with the backup off, so four lines mean that a second pass has
        // followed the first wait of timeSleepDVR.
        ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return log.lines().size() >= 4; }));
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        // The wait is read anew each time: one that is no number ends the monitor.
        platform::locked([&] { s.timeSleepDVR = "later"; });
        monitor.join();
        EXPECT_TRUE(ended);
        auto lines = log.lines();
        // More passes may have run before the new wait was read. The monitor ends at the wait and
        // not inside a pass, so the lines still come in pairs.
        ASSERT_EQ(lines.size() % 2, 0u);
        for (std::size_t i = 0; i < lines.size(); i += 2) {
            EXPECT_EQ(lines[i], "Uso de disco (DVR): 0 Gb");
            EXPECT_EQ(lines[i + 1].rfind("Espaco livre: ", 0), 0u);
        }
    });
}

}  // namespace
