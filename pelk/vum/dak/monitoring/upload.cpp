#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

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

// Loads libcurl for a transfer. Why it cannot be loaded (missing, or too
// old) goes to the log the first time only; every later pass then shows the
// mode's usual message, as for any other failure.
void loadCurl(Logger& logger) {
    static std::atomic<bool> told{false};
    try {
        curlLibrary();
    } catch (const Error& e) {
        if (!told.exchange(true)) logger.debug(std::string("ERRO: não conseguiu carregar a libcurl: ") + e.what());
        throw;
    }
}

// Sets one option of a transfer. A libcurl that refuses one (a protocol
// list, the host-key check, a time-out) would run the transfer without it:
// the request fails instead.
template <class Value>
void set(CURL* handle, CURLoption option, Value value) {
    if (curl().easy_setopt(handle, option, value) != CURLE_OK) throw Error("libcurl refused an option");
}

// Sockets that no child started meanwhile by another thread inherits.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The most of a reply that is kept: a name list past it is no listing of a
// DVR folder, and a broken server (or anyone on the path of plain FTP) must
// not be able to fill the service's memory.
constexpr std::size_t replyLimit = 16u << 20;

// Keeps a reply up to replyLimit; past it the transfer is aborted.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* text = static_cast<std::string*>(out);
    const std::size_t bytes = size * count;
    if (bytes > replyLimit - text->size()) return 0;
    text->append(data, bytes);
    return bytes;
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

    // Runs one request on url and gives libcurl's result; the options of the
    // previous one are gone, the connection stays. Throws when an option is
    // refused, before anything is sent.
    template <class Setup>
    CURLcode attempt(const std::string& urlPath, Setup&& setup) {
        curl().easy_reset(curl_);
        std::string url = scheme_ + "://" + host_ + urlPath;
        const auto& limits = uploadLimits();
        set(curl_, CURLOPT_URL, url.c_str());
        // The path goes to the server as written: libcurl would otherwise
        // resolve "." and ".." itself, and store somewhere else than the
        // server reads the path (an absolute one made relative, even).
        set(curl_, CURLOPT_PATH_AS_IS, 1L);
        set(curl_, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
        set(curl_, CURLOPT_USERNAME, user_.c_str());
        set(curl_, CURLOPT_PASSWORD, password_.c_str());
        set(curl_, CURLOPT_NOSIGNAL, 1L);
        set(curl_, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        set(curl_, CURLOPT_WRITEFUNCTION, discard);
        set(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
        set(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.response.count()));
        set(curl_, CURLOPT_TIMEOUT, static_cast<long>(limits.request.count()));
        set(curl_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
        set(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
        if (scheme_ == "sftp") {
            knownHosts_ = homeFolder() + "/.ssh/known_hosts";
            set(curl_, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
            set(curl_, CURLOPT_SSH_KNOWNHOSTS, knownHosts_.c_str());
            set(curl_, CURLOPT_SSH_KEYFUNCTION, checkHostKey);
        } else {
            // One CWD to the whole folder, as the server reads the path.
            set(curl_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        }
        setup(curl_);
        return curl().easy_perform(curl_);
    }
    // As attempt; throws when the request fails.
    template <class Setup>
    void perform(const std::string& urlPath, Setup&& setup) {
        CURLcode rc = attempt(urlPath, std::forward<Setup>(setup));
        if (rc != CURLE_OK) throw Error(std::string("transfer failed: ") + curl().easy_strerror(rc));
    }

    // Sends a local file to url; throws unless libcurl sent every byte of
    // it. Whether the server kept them all, only remoteSize tells.
    void send(const std::string& urlPath, LocalFile& file, curl_slist* after = nullptr) {
        perform(urlPath, [&](CURL* c) {
            set(c, CURLOPT_UPLOAD, 1L);
            set(c, CURLOPT_READFUNCTION, &LocalFile::read);
            set(c, CURLOPT_READDATA, &file);
            set(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size()));
            if (after) set(c, CURLOPT_POSTQUOTE, after);
        });
        curl_off_t sent = -1;
        curl().easy_getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent < 0 || static_cast<std::uintmax_t>(sent) != file.size()) throw Error("a file was cut short");
    }

    // The size of a remote file as the server reports it (SIZE after TYPE I
    // for FTP, which some servers need to answer it; a stat for SFTP), or
    // -1 when it reports none.
    long long remoteSize(const std::string& urlPath) {
        if (attempt(urlPath, [](CURL* c) { set(c, CURLOPT_NOBODY, 1L); }) != CURLE_OK) return -1;
        curl_off_t size = -1;
        if (curl().easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK) return -1;
        return size;
    }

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
        session_.perform(folderUrl(folder), [](CURL* c) { set(c, CURLOPT_NOBODY, 1L); });
    }
    // The name list (NLST) of a remote folder, as the server sent it: one
    // name a line, at most replyLimit bytes.
    std::string nameList(const std::string& folder) {
        std::string listing;
        session_.perform(folderUrl(folder), [&](CURL* c) {
            set(c, CURLOPT_DIRLISTONLY, 1L);
            set(c, CURLOPT_WRITEFUNCTION, collect);
            set(c, CURLOPT_WRITEDATA, &listing);
        });
        return listing;
    }
    // Makes the last folder of the path (its parent must exist) and changes into it.
    void makeFolder(const std::string& folder) {
        session_.perform(folderUrl(folder), [](CURL* c) {
            set(c, CURLOPT_NOBODY, 1L);
            set(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
        });
    }
    long long remoteSize(const std::string& folder, const std::string& name) {
        return session_.remoteSize(fileUrl(folder, name));
    }
    // Stores a local file under the same name (STOR, type I).
    void store(const std::string& folder, const std::string& name, LocalFile& file) {
        session_.send(fileUrl(folder, name), file);
    }

private:
    Session session_;
};

// Whether a line of a name list is the name; the list is read where it
// lies, never copied.
bool listed(std::string_view listing, const std::string& name) {
    while (!listing.empty()) {
        auto end = listing.find_first_of("\r\n");
        if (listing.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return false;
}

// What a transfer leaves: the segments that the server holds whole, and how
// many it took without reporting their size.
struct Outcome {
    SentSegments whole;
    std::size_t unverified = 0;
};

// A segment just sent counts as on the server only when the server reports
// its size equal to the local one: libcurl has written every byte when the
// server has perhaps kept a part and still said it was done. A size that
// differs fails the mode; no size leaves the segment sent, but unverified.
template <class SizeOf>
void confirm(SizeOf&& remoteSize, const std::string& file, const LocalFile& local, Outcome& outcome,
             bool counts = true) {
    long long size = remoteSize();
    if (size < 0) {
        if (counts) ++outcome.unverified;
        return;
    }
    if (static_cast<std::uintmax_t>(size) != local.size()) throw Error("the server holds a part of a file only");
    if (counts) outcome.whole[file] = local.size();
}

// Sends every closed segment that the server lacks whole; throws at the
// first failure, keeping what was sent before it.
void ftpUpload(const Server& server, Outcome& outcome) {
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
                // long: a shorter one is what a cut-off transfer left. One of
                // a server that reports no size stays as it is, unverified.
                if (listed(ftp.nameList(outputRemote), name)) {
                    auto size = fs::file_size(file);
                    long long remote = ftp.remoteSize(outputRemote, name);
                    if (remote < 0) {
                        ++outcome.unverified;
                        continue;
                    }
                    if (remote == static_cast<long long>(size)) {
                        outcome.whole[file] = size;
                        continue;
                    }
                }
                LocalFile local(file);
                ftp.store(outputRemote, name, local);
                confirm([&] { return ftp.remoteSize(outputRemote, name); }, file, local, outcome);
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
        session_.perform(listing, [&](CURL* c) { set(c, CURLOPT_QUOTE, mkdir.get()); });
    }
    // Sends a file and gives it the local file's modification time.
    void store(const std::string& remote, LocalFile& file) {
        auto mtime = commands({"mtime " + quoted(commandTime(file.mtime())) + " " + quoted(remote)});
        session_.send(url(remote), file, mtime.get());
    }
    long long remoteSize(const std::string& remote) { return session_.remoteSize(url(remote)); }

private:
    Session session_;
};

// Sends a local folder and everything below it into a remote folder.
void sftpSend(SftpSession& sftp, const std::string& local, const std::string& remote, Outcome& outcome) {
    sftp.makeFolder(remote);
    auto names = entryNames(local);
    const std::string newest = names.empty() ? "" : *std::max_element(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = localPath(local, name);
        const std::string target = remoteJoin(remote, name);
        auto status = fs::symlink_status(path);
        if (fs::is_directory(status)) {
            sftpSend(sftp, path, target, outcome);
            continue;
        }
        if (!fs::is_regular_file(fs::status(path))) continue;
        LocalFile file(path);
        sftp.store(target, file);
        // The newest name may still be written: what went is not all of it.
        confirm([&] { return sftp.remoteSize(target); }, path, file, outcome, name != newest);
    }
}

void sftpUpload(const Server& server, Outcome& outcome) {
    SftpSession sftp(server);
    std::string base = remoteBase(platform::textOf(server.remotePath));
    sftpSend(sftp, rootFolder(), base.empty() ? "." : base, outcome);
}

// A mode that sends to a server: its record is read first, unguarded; the
// transfer is guarded and logs one message either way, and after a success
// one note when the server left segments unverified.
template <class Transfer>
int serverUpload(Logger& logger, const Json& record, const char* name, const char* done, const char* failed,
                 Transfer&& transfer, SentSegments& sent) {
    const Server server = serverOf(record);
    Outcome outcome;
    if (!platform::guard(logger, failed, [&] {
            loadCurl(logger);
            transfer(server, outcome);
        }))
        return 1;
    logger.debug(done);
    if (outcome.unverified > 0)
        logger.debug(std::string(name) + ": o servidor não informou o tamanho de " +
                     std::to_string(outcome.unverified) + " arquivo(s); esses arquivos ficam na máquina local.");
    sent = std::move(outcome.whole);
    return 0;
}

}  // namespace

int uploadDVRFiles(Logger& logger, const std::string& mode, SentSegments& sent) {
    logger.debug("Subindo arquivos para nuvem...");
    auto& state = sharedState::state();
    if (mode == "drive") return driveUpload(logger, sent);
    if (mode == "ftp")
        return serverUpload(logger, platform::locked([&] { return state.ftp; }), "FTP", "Upload via FTP realizado",
                            "ERRO: FTP Upload", ftpUpload, sent);
    if (mode == "sftp")
        return serverUpload(logger, platform::locked([&] { return state.sftp; }), "SFTP", "Upload via SFTP realizado",
                            "ERRO: SFTP Upload", sftpUpload, sent);
    if (mode == "scp") logger.debug("ERRO: modo não disponível");
    return 1;
}

}  // namespace pelk::vum::dak::monitoring
