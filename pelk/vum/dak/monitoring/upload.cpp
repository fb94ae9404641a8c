#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "pelk/vum/dak/monitoring/curlLibrary.hpp"
#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "platform/files.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::monitoring {

namespace fs = std::filesystem;
using platform::Error;
using platform::Json;

UploadLimits& uploadLimits() {
    static UploadLimits limits;
    return limits;
}

namespace {

// The home folder of the account that runs the service, as the shell's "~"
// gives it.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_dir;
    throw Error("no home folder for the service's account");
}

// The local path of an entry of the store: its folders and name joined by "/".
std::string localPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// The store's folder without its closing "/".
std::string rootFolder() {
    std::string root = rootDir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// ---- Drive client ----------------------------------------------------------

// The names of a folder, none when it cannot be read.
std::vector<std::string> namesOrNone(const std::string& folder, bool closedOnly) {
    return platform::orFallback(std::vector<std::string>{},
                                [&] { return closedOnly ? closedSegmentNames(folder) : entryNames(folder); });
}

// Every closed segment of every output folder with its size; what cannot be
// read counts nothing.
SentSegments closedSegments() {
    SentSegments closed;
    const std::string root = rootFolder();
    for (const auto& channel : namesOrNone(root, false)) {
        const std::string channelFolder = localPath(root, channel);
        for (const auto& output : namesOrNone(channelFolder, false)) {
            const std::string outputFolder = localPath(channelFolder, output);
            for (const auto& name : namesOrNone(outputFolder, true)) {
                const std::string file = localPath(outputFolder, name);
                std::error_code ec;
                if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
                auto size = fs::file_size(file, ec);
                if (!ec) closed[file] = size;
            }
        }
    }
    return closed;
}

// The client's status as a shell would report it: its exit code, 128 and
// the signal for a child that a signal ended, 127 for a missing client and
// 126 for one that cannot be run.
int runDriveClient(const std::string& folder) {
    platform::StartOptions options;
    options.args = {
        driveClient, "push", "-no-clobber", "-no-prompt", "-hidden", "-ignore-checksum", "-ignore-name-clashes",
        folder};
    std::shared_ptr<platform::ChildProcess> client;
    try {
        client = platform::ChildProcess::start(options);
    } catch (const Error&) {
        std::error_code ec;
        return fs::exists(driveClient, ec) ? 126 : 127;
    }
    auto status = client->waitFor(uploadLimits().drive);
    if (!status) {
        client->kill();
        status = client->wait();
    }
    return *status < 0 ? 128 - *status : *status;
}

int driveUpload(Logger& logger, SentSegments& sent) {
    // The client pushes "~/gdrive": its success uploads the recordings only
    // when that folder is the store itself (a link made at installation).
    const std::string folder = homeFolder() + "/gdrive";
    std::error_code ec;
    const bool holdsStore = fs::equivalent(folder, rootFolder(), ec) && !ec;
    // Listed before the run: only segments closed by then can have been pushed whole.
    SentSegments closed = holdsStore ? closedSegments() : SentSegments{};
    int status = runDriveClient(folder);
    if (status != 0) {
        logger.debug("ERRO: Google Drive");
        return status;
    }
    logger.debug("Upload via Google Drive realizado");
    if (holdsStore)
        sent = std::move(closed);
    else
        logger.debug("Google Drive: ~/gdrive não é a pasta do DVR; nenhum arquivo local será removido.");
    return status;
}

// ---- FTP and SFTP through libcurl --------------------------------------------

struct Server {
    Json hostname, username, password, remotePath;
};

// The four texts of an upload server record, read in this order; a value
// that is no record or lacks one of them fails here, before any connection.
Server serverOf(const Json& record) {
    Server s;
    s.hostname = platform::at(record, "hostname");
    s.username = platform::at(record, "username");
    s.password = platform::at(record, "password");
    s.remotePath = platform::at(record, "remotePath");
    return s;
}

// The remote folder as the server reads it, without a closing "/" (the root
// "/" stays).
std::string remoteBase(const std::string& remotePath) {
    std::string base = remotePath;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string remoteJoin(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

const CurlLibrary& curl() { return curlLibrary(); }

// Sockets that no child started meanwhile by another thread inherits.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Only a host key that the known hosts hold for the server is accepted.
int checkHostKey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

// A local segment opened for sending, closed again whatever the outcome.
class LocalFile {
public:
    explicit LocalFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw Error("cannot open " + path);
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw Error("not a file: " + path);
        }
        size_ = static_cast<std::uintmax_t>(st.st_size);
        mtime_ = st.st_mtim.tv_sec;
    }
    ~LocalFile() { ::close(fd_); }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    std::uintmax_t size() const { return size_; }
    std::time_t mtime() const { return mtime_; }

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto* file = static_cast<LocalFile*>(self);
        for (;;) {
            ssize_t n = ::read(file->fd_, buffer, size * count);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }

private:
    int fd_;
    std::uintmax_t size_ = 0;
    std::time_t mtime_ = 0;
};

// One connection to an upload server, logged in once and reused by every
// request of the upload. No request logs anything: its URL, the user and the
// password never leave this class.
class Session {
public:
    // The connection opens with the first request.
    Session(std::string scheme, const Server& server)
        : scheme_(std::move(scheme)),
          user_(platform::textOf(server.username)),
          password_(platform::textOf(server.password)) {
        const std::string host = platform::textOf(server.hostname);
        // An address literal of IPv6 stands in brackets in a URL.
        host_ = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
        // Checked as a host name: a text that would change the URL is refused.
        std::unique_ptr<CURLU, decltype(CurlLibrary::url_cleanup)> url(curl().url(), curl().url_cleanup);
        if (!url || curl().url_set(url.get(), CURLUPART_SCHEME, scheme_.c_str(), 0) != CURLUE_OK ||
            curl().url_set(url.get(), CURLUPART_HOST, host_.c_str(), 0) != CURLUE_OK)
            throw Error("not a host name");
        curl_ = curl().easy_init();
        if (!curl_) throw Error("no transfer handle");
    }
    ~Session() { curl().easy_cleanup(curl_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A remote path as the path part of a URL, each name escaped.
    std::string escapedPath(const std::string& path) const {
        std::string out;
        std::size_t start = 0;
        while (start <= path.size()) {
            auto slash = path.find('/', start);
            std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            char* escaped = curl().easy_escape(curl_, name.c_str(), static_cast<int>(name.size()));
            if (!escaped) throw Error("cannot escape a path");
            out += escaped;
            curl().free(escaped);
            if (slash == std::string::npos) break;
            out += "/";
            start = slash + 1;
        }
        return out;
    }

    // Runs one request on url; the options of the previous one are gone, the
    // connection stays. Throws when it fails.
    template <class Setup>
    void perform(const std::string& urlPath, Setup&& setup) {
        curl().easy_reset(curl_);
        std::string url = scheme_ + "://" + host_ + urlPath;
        const auto& limits = uploadLimits();
        curl().easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl().easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
        curl().easy_setopt(curl_, CURLOPT_USERNAME, user_.c_str());
        curl().easy_setopt(curl_, CURLOPT_PASSWORD, password_.c_str());
        curl().easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl().easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
        curl().easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
        curl().easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.response.count()));
        curl().easy_setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(limits.request.count()));
        curl().easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
        curl().easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
        if (scheme_ == "sftp") {
            knownHosts_ = homeFolder() + "/.ssh/known_hosts";
            curl().easy_setopt(curl_, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
            curl().easy_setopt(curl_, CURLOPT_SSH_KNOWNHOSTS, knownHosts_.c_str());
            curl().easy_setopt(curl_, CURLOPT_SSH_KEYFUNCTION, checkHostKey);
        } else {
            // One CWD to the whole folder, as the server reads the path.
            curl().easy_setopt(curl_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        }
        setup(curl_);
        CURLcode rc = curl().easy_perform(curl_);
        if (rc != CURLE_OK) throw Error(std::string("transfer failed: ") + curl().easy_strerror(rc));
    }

    // Sends a local file to url; throws unless every byte of it arrived.
    void send(const std::string& urlPath, LocalFile& file, curl_slist* after = nullptr) {
        perform(urlPath, [&](CURL* c) {
            curl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl().easy_setopt(c, CURLOPT_READFUNCTION, &LocalFile::read);
            curl().easy_setopt(c, CURLOPT_READDATA, &file);
            curl().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size()));
            if (after) curl().easy_setopt(c, CURLOPT_POSTQUOTE, after);
        });
        curl_off_t sent = -1;
        curl().easy_getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent < 0 || static_cast<std::uintmax_t>(sent) != file.size()) throw Error("a file was cut short");
    }

    CURL* handle() { return curl_; }

private:
    CURL* curl_ = nullptr;
    std::string scheme_, host_, user_, password_, knownHosts_;
};

using Commands = std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)>;
Commands commands(const std::vector<std::string>& lines) {
    Commands list(nullptr, curl().slist_free_all);
    for (const auto& line : lines) {
        curl_slist* grown = curl().slist_append(list.get(), line.c_str());
        if (!grown) throw Error("out of memory");
        list.release();
        list.reset(grown);
    }
    return list;
}

// ---- FTP -----------------------------------------------------------------------

class FtpSession {
public:
    explicit FtpSession(const Server& server) : session_("ftp", server) {}

    // URL path of a remote folder, with its closing "/", or of a file in
    // one. A leading "/" of the folder stays one: the server reads the path
    // from its root.
    std::string folderUrl(const std::string& folder) const {
        if (folder.empty()) return "/";
        std::string url = "/";
        std::string path = folder;
        if (path.front() == '/') {
            url += "%2F";
            path.erase(0, 1);
        }
        if (!path.empty()) url += session_.escapedPath(path);
        return url + "/";
    }
    std::string fileUrl(const std::string& folder, const std::string& name) const {
        return folderUrl(folder) + session_.escapedPath(name);
    }

    // Connects, logs in and changes to the folder: fails when it is missing.
    void changeTo(const std::string& folder) {
        session_.perform(folderUrl(folder), [](CURL* c) { curl().easy_setopt(c, CURLOPT_NOBODY, 1L); });
    }
    // The name list (NLST) of a remote folder.
    std::vector<std::string> nameList(const std::string& folder) {
        std::string listing;
        session_.perform(folderUrl(folder), [&](CURL* c) {
            curl().easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
            curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
            curl().easy_setopt(c, CURLOPT_WRITEDATA, &listing);
        });
        return platform::splitLines(listing);
    }
    // Makes the last folder of the path (its parent must exist) and changes into it.
    void makeFolder(const std::string& folder) {
        session_.perform(folderUrl(folder), [](CURL* c) {
            curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
            curl().easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
        });
    }
    // The size of a remote file (SIZE after TYPE I, which some servers need
    // to answer it), or -1 when the server gives none.
    long long remoteSize(const std::string& folder, const std::string& name) {
        try {
            session_.perform(fileUrl(folder, name), [](CURL* c) { curl().easy_setopt(c, CURLOPT_NOBODY, 1L); });
        } catch (const Error&) {
            return -1;
        }
        curl_off_t size = -1;
        curl().easy_getinfo(session_.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        return size;
    }
    // Stores a local file under the same name (STOR, type I).
    void store(const std::string& folder, const std::string& name, LocalFile& file) {
        session_.send(fileUrl(folder, name), file);
    }

private:
    Session session_;
};

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Sends every closed segment that the server lacks whole; throws at the
// first failure, keeping what was sent before it.
void ftpUpload(const Server& server, SentSegments& sent) {
    FtpSession ftp(server);
    const std::string base = remoteBase(platform::textOf(server.remotePath));
    ftp.changeTo(base);
    const std::string root = rootFolder();
    for (const auto& channel : entryNames(root)) {
        const std::string channelRemote = remoteJoin(base, channel);
        if (!listed(ftp.nameList(base), channel)) ftp.makeFolder(channelRemote);
        const std::string channelLocal = localPath(root, channel);
        for (const auto& output : entryNames(channelLocal)) {
            const std::string outputRemote = remoteJoin(channelRemote, output);
            if (!listed(ftp.nameList(channelRemote), output)) ftp.makeFolder(outputRemote);
            const std::string outputLocal = localPath(channelLocal, output);
            for (const auto& name : closedSegmentNames(outputLocal)) {
                const std::string file = localPath(outputLocal, name);
                // A remote file of that name is the segment only when it is as
                // long: a shorter one is what a cut-off transfer left.
                if (listed(ftp.nameList(outputRemote), name)) {
                    auto size = fs::file_size(file);
                    if (ftp.remoteSize(outputRemote, name) == static_cast<long long>(size)) {
                        sent[file] = size;
                        continue;
                    }
                }
                LocalFile local(file);
                ftp.store(outputRemote, name, local);
                sent[file] = local.size();
            }
        }
    }
}

// ---- SFTP ----------------------------------------------------------------------

// A path in a quoted argument of a remote command.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A time as the remote command "mtime" reads it.
std::string commandTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d GMT", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

class SftpSession {
public:
    explicit SftpSession(const Server& server) : session_("sftp", server) {}

    // URL path of a remote path: an absolute one from the server's root, any
    // other from the account's home folder, where the server starts.
    std::string url(const std::string& path) const {
        if (!path.empty() && path.front() == '/') return session_.escapedPath(path);
        return "/~/" + session_.escapedPath(path);
    }

    // Makes the folder when it is missing and checks that it is there.
    void makeFolder(const std::string& folder) {
        auto mkdir = commands({"*mkdir " + quoted(folder)});
        std::string listing = url(folder);
        if (listing.back() != '/') listing += "/";
        session_.perform(listing, [&](CURL* c) { curl().easy_setopt(c, CURLOPT_QUOTE, mkdir.get()); });
    }
    // Sends a file and gives it the local file's modification time.
    void store(const std::string& remote, LocalFile& file) {
        auto mtime = commands({"mtime " + quoted(commandTime(file.mtime())) + " " + quoted(remote)});
        session_.send(url(remote), file, mtime.get());
    }

private:
    Session session_;
};

// Sends a local folder and everything below it into a remote folder.
void sftpSend(SftpSession& sftp, const std::string& local, const std::string& remote, SentSegments& sent) {
    sftp.makeFolder(remote);
    auto names = entryNames(local);
    const std::string newest = names.empty() ? "" : *std::max_element(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = localPath(local, name);
        const std::string target = remoteJoin(remote, name);
        auto status = fs::symlink_status(path);
        if (fs::is_directory(status)) {
            sftpSend(sftp, path, target, sent);
            continue;
        }
        if (!fs::is_regular_file(fs::status(path))) continue;
        LocalFile file(path);
        sftp.store(target, file);
        // The newest name may still be written: what went is not all of it.
        if (name != newest) sent[path] = file.size();
    }
}

void sftpUpload(const Server& server, SentSegments& sent) {
    SftpSession sftp(server);
    std::string base = remoteBase(platform::textOf(server.remotePath));
    sftpSend(sftp, rootFolder(), base.empty() ? "." : base, sent);
}

// A mode that sends to a server: its record is read first, unguarded; the
// transfer is guarded and logs one message either way.
template <class Transfer>
int serverUpload(Logger& logger, const Json& record, const char* done, const char* failed, Transfer&& transfer,
                 SentSegments& sent) {
    const Server server = serverOf(record);
    SentSegments whole;
    if (!platform::guard(logger, failed, [&] { transfer(server, whole); })) return 1;
    logger.debug(done);
    sent = std::move(whole);
    return 0;
}

}  // namespace

int uploadDVRFiles(Logger& logger, const std::string& mode, SentSegments& sent) {
    logger.debug("Subindo arquivos para nuvem...");
    auto& state = sharedState::state();
    if (mode == "drive") return driveUpload(logger, sent);
    if (mode == "ftp")
        return serverUpload(logger, platform::locked([&] { return state.ftp; }), "Upload via FTP realizado",
                            "ERRO: FTP Upload", ftpUpload, sent);
    if (mode == "sftp")
        return serverUpload(logger, platform::locked([&] { return state.sftp; }), "Upload via SFTP realizado",
                            "ERRO: SFTP Upload", sftpUpload, sent);
    if (mode == "scp") logger.debug("ERRO: modo não disponível");
    return 1;
}

}  // namespace pelk::vum::dak::monitoring
