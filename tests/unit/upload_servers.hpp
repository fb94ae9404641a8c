// The surroundings of the DVR upload and clean-up tests, each to be made
// inside a sandbox (inSandbox): the DVR store mounted over its fixed place, an
// FTP server (pyftpdlib) and an SFTP server (OpenSSH) on loopback, the
// stand-in Drive client over its fixed path, and a channel recorded by the
// real recorder from the media-server stand-in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelk/vum/dak/childControl/childControl.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "support.hpp"

namespace vumdak::test {

namespace fs = std::filesystem;
namespace dak = pelk::vum::dak;

inline void mustRun(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline void bindMount(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot mount " + source + " on " + target);
}

// Whether something takes connections on 127.0.0.1:port.
inline bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return open;
}

// name → size of the files of a folder; none when it is missing.
inline std::map<std::string, std::uintmax_t> filesIn(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
    return out;
}

// A file of size bytes, its bytes telling its name apart.
inline void makeFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::string content;
    const std::string name = path.filename().string();
    while (content.size() < size) content += name;
    content.resize(size);
    writeFile(path.string(), content);
}

// The DVR store: a fresh folder mounted over /usr/local/vum-dak (the
// service's working folder), holding an empty "DVR".
struct Store {
    TempDir dir;
    Store() {
        fs::create_directories("/usr/local/vum-dak");
        bindMount(dir.path(), "/usr/local/vum-dak");
        fs::create_directories(root());
    }
    static fs::path root() { return fs::path(dak::monitoring::rootDir).parent_path(); }
    static fs::path output(const std::string& uid, const std::string& name) { return root() / uid / name; }
    static std::string segment(const std::string& uid, const std::string& name, const std::string& file) {
        return (output(uid, name) / file).string();
    }
};

// Servers and programs that a test starts get this long to come up: the
// machine may be busy with other builds and tests.
inline constexpr std::chrono::seconds startBound{90};

// A server run as a child of the test, its standard error in a file: up once
// its port on 127.0.0.1 takes connections, stopped with its fixture.
struct ServerChild {
    std::shared_ptr<dak::platform::ChildProcess> child;

    void start(std::vector<std::string> args, const std::string& errors, int port, const std::string& what) {
        dak::platform::StartOptions o;
        o.args = std::move(args);
        o.out = dak::platform::Redirect::null();
        o.err = dak::platform::Redirect::file(errors);
        child = dak::platform::ChildProcess::start(o);
        if (!waitFor(startBound, [&] { return portOpen(port); }))
            throw std::runtime_error(what + " did not start: " + readFile(errors));
    }
    ~ServerChild() {
        if (!child) return;
        child->kill();
        child->wait();
    }
};

// pyftpdlib on 127.0.0.1:21, serving a folder of its own to one user with
// write rights; its log tells every command it received and every completed
// store.
struct FtpServer {
    TempDir served;
    TempDir work;
    ServerChild server;
    std::string user, password;

    FtpServer(std::string u = "ftp-user-x", std::string p = "ftp-pass-y") : user(std::move(u)), password(std::move(p)) {
        server.start({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21", "-w", "-D", "-d",
                      served.path(), "-u", user, "-P", password},
                     work / "ftp.log", 21, "the FTP server");
    }
    fs::path path(const std::string& relative) const { return fs::path(served.path()) / relative; }
    // Completed stores so far.
    long stores() const {
        auto lines = splitLines(readFile(work / "ftp.log"));
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("] STOR ") != std::string::npos && l.find("completed=1") != std::string::npos;
        });
    }
    // The commands the server received, in order ("CWD in", "STOR a.mp4").
    std::vector<std::string> received() const {
        std::vector<std::string> commands;
        for (const auto& line : splitLines(readFile(work / "ftp.log"))) {
            auto at = line.find("] <- ");
            if (at != std::string::npos) commands.push_back(line.substr(at + 5));
        }
        return commands;
    }
    dak::platform::Json record(const std::string& remotePath) const {
        return {{"hostname", "127.0.0.1"}, {"username", user}, {"password", password}, {"remotePath", remotePath}};
    }
};

// An FTP server of the tests' own on 127.0.0.1:21 that misbehaves as told
// (tests/unit/hostile_ftp.py names the behaviours); its log holds every
// command it received as "<- COMMAND" and what it did with each transfer.
struct HostileFtp {
    TempDir work;
    ServerChild server;

    explicit HostileFtp(const std::string& behaviour, long long arg = 0) {
        server.start({"/usr/bin/python3", VUMDAK_SOURCE_DIR "/tests/unit/hostile_ftp.py", "21", work / "ftp.log",
                      behaviour, std::to_string(arg)},
                     work / "errors.log", 21, "the hostile FTP server");
    }
    std::vector<std::string> log() const { return splitLines(readFile(work / "ftp.log")); }
    long count(const std::string& prefix) const {
        auto lines = log();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    static dak::platform::Json record(const std::string& remotePath) {
        return {{"hostname", "127.0.0.1"}, {"username", "u"}, {"password", "p"}, {"remotePath", remotePath}};
    }
};

// OpenSSH's sshd on 127.0.0.1:22 with a host key and a configuration of its
// own, taking root's password (set in a shadow file mounted for the test);
// its SFTP subsystem is the built-in one.
struct SftpServer {
    TempDir work;
    std::string password = "sftp-pass-z";
    ServerChild server;

    SftpServer() {
        // The privilege separation folder, in a /run of the sandbox's own.
        if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) throw std::runtime_error("cannot mount /run");
        fs::create_directories("/run/sshd");
        mustRun("ssh-keygen -q -t ed25519 -N '' -f " + work / "host_key");
        mustRun("openssl passwd -6 " + password + " > " + work / "hash");
        std::string hash = splitLines(readFile(work / "hash")).at(0);
        std::string shadow;
        for (const auto& line : splitLines(readFile("/etc/shadow"))) {
            if (line.rfind("root:", 0) == 0) {
                auto rest = line.substr(line.find(':', 5));
                shadow += "root:" + hash + rest + "\n";
            } else {
                shadow += line + "\n";
            }
        }
        writeFile(work / "shadow", shadow);
        bindMount(work / "shadow", "/etc/shadow");
        writeFile(work / "sshd_config", "Port 22\nListenAddress 127.0.0.1\nHostKey " + work / "host_key" +
                                            "\nPidFile " + work / "sshd.pid" +
                                            "\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                                            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                            "AuthorizedKeysFile none\nSubsystem sftp internal-sftp\n");
        server.start({"/usr/sbin/sshd", "-D", "-e", "-f", work / "sshd_config"}, work / "sshd.log", 22, "sshd");
    }
    // The known-hosts line of this server's key.
    std::string knownHostsLine() const {
        auto pub = readFile(work / "host_key.pub");
        return "127.0.0.1 " + pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    }
    dak::platform::Json record(const std::string& remotePath) const {
        return {{"hostname", "127.0.0.1"}, {"username", "root"}, {"password", password}, {"remotePath", remotePath}};
    }
};

// The home folder of the service's account, for the rest of the sandbox: its
// known hosts and its "gdrive".
struct Home {
    TempDir dir;
    Home() {
        ::setenv("HOME", dir.path().c_str(), 1);
        fs::create_directories(dir / ".ssh");
    }
    void knownHosts(const std::string& lines) const { writeFile(dir / ".ssh/known_hosts", lines); }
};

// The stand-in Drive client over /usr/bin/drive: /usr/bin is overlaid with a
// layer of the sandbox's own, and tools/fake/drive is mounted over the
// client's place in it. What it records lands in log.
struct DriveClient {
    TempDir layers;
    std::string log = layers / "drive.log";
    DriveClient() {
        if (::mount("tmpfs", layers.path().c_str(), "tmpfs", 0, nullptr) != 0)
            throw std::runtime_error("cannot mount the layers");
        fs::create_directories(layers / "upper");
        fs::create_directories(layers / "work");
        std::string options = "lowerdir=/usr/bin,upperdir=" + layers / "upper" + ",workdir=" + layers / "work";
        if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot overlay /usr/bin");
        writeFile(dak::monitoring::driveClient, "");
        bindMount(VUMDAK_SOURCE_DIR "/tools/fake/drive", dak::monitoring::driveClient);
        ::setenv("FAKE_DRIVE_LOG", log.c_str(), 1);
    }
    ~DriveClient() {
        ::umount2(dak::monitoring::driveClient, MNT_DETACH);
        ::umount2("/usr/bin", MNT_DETACH);
        ::umount2(layers.path().c_str(), MNT_DETACH);
    }
    std::vector<std::string> recorded() const { return splitLines(readFile(log)); }
};

// A channel published to the media-server stand-in and recorded by the real
// recorder into the store, one recorder per output name, with segments of
// two seconds. The working folder is the store's, as in the service.
struct RecordedChannel {
    TempDir srs;
    ScopedCwd cwd{"/usr/local/vum-dak"};
    CapturedLog log;
    dak::sharedState::Channels channels{[] { return std::make_shared<dak::sharedState::ChannelEntry>(); }};
    std::shared_ptr<dak::platform::ChildProcess> publisher;
    std::string uid;

    RecordedChannel(std::string id, const std::vector<std::string>& outputs) : uid(std::move(id)) {
        auto& state = dak::sharedState::state();
        state.pipes.clear();
        state.DVRsegment = 2;
        mustRun("bash " VUMDAK_SOURCE_DIR "/tools/srs-standin/make-install.sh " + srs.path() + " 8080 " + uid);
        mustRun("cd " + srs.path() + " && objs/srs -c conf/server.conf");
        if (!waitFor(startBound, [] { return portOpen(1925); }))
            throw std::runtime_error("the media server did not start");
        const std::string url = "rtmp://127.0.0.1:1925/" + uid + "/main";
        publisher = dak::platform::ChildProcess::start({"ffmpeg",     "-hide_banner", "-loglevel",
                                                        "error",      "-re",          "-f",
                                                        "lavfi",      "-i",           "testsrc=size=320x180:rate=25",
                                                        "-f",         "lavfi",        "-i",
                                                        "sine=f=440", "-t",           "600",
                                                        "-c:v",       "libx264",      "-preset",
                                                        "ultrafast",  "-g",           "25",
                                                        "-pix_fmt",   "yuv420p",      "-c:a",
                                                        "aac",        "-b:a",         "64k",
                                                        "-f",         "flv",          url});
        auto config = dak::platform::makeRecord({{"uid", uid}, {"packetizer", "lor"}});
        for (const auto& name : outputs) dak::dvr::ffmpegRunDVR(config, url, name, channels, log.logger());
    }
    ~RecordedChannel() {
        stop();
        publisher->kill();
        publisher->wait();
    }
    // Waits until every output folder holds at least count segments.
    bool segments(std::size_t count, const std::vector<std::string>& outputs) const {
        return waitFor(std::chrono::seconds(180), [&] {
            return std::all_of(outputs.begin(), outputs.end(),
                               [&](const std::string& o) { return filesIn(Store::output(uid, o)).size() >= count; });
        });
    }
    // Stops the recorders, each closing the segment it writes.
    void stop() {
        if (dak::sharedState::state().pipes.size() == 0) return;
        dak::childControl::ffmpegStopAll(log.logger());
        dak::sharedState::state().pipes.clear();
    }
};

// Whether any line of the log holds one of the texts.
inline bool logHolds(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    for (const auto& line : lines)
        for (const auto& text : texts)
            if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace vumdak::test
