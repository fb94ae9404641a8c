#include "pelk/vum/dak/api/httpServer.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/guard.hpp"
#include "platform/record.hpp"

namespace pelk::vum::dak::api {

using platform::Json;

std::string HttpRequest::header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

std::string errorBody(const std::string& message) {
    return Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Up to a limit of workers, each started when a connection finds none free
// and ending when no connection waits. Workers kept for ever would each keep
// their stack pages and their allocator cache for the life of the service,
// however rarely a burst of requests needed that many.
class WorkersOnDemand {
public:
    explicit WorkersOnDemand(std::size_t limit) : limit_(limit) {}
    // Waits for the workers that still serve.
    ~WorkersOnDemand() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return workers_ == 0; });
    }
    WorkersOnDemand(const WorkersOnDemand&) = delete;
    WorkersOnDemand& operator=(const WorkersOnDemand&) = delete;

    void enqueue(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        // A busy worker takes the job once it is done with its own.
        if (workers_ >= limit_) return;
        ++workers_;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            --workers_;
            if (workers_ > 0) return;
            // No thread can be had and none runs: the job is served here
            // rather than left waiting for a worker that never comes.
            auto now = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            now();
        }
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        if (--workers_ > 0) return;
        ended_.notify_all();
        lock.unlock();
        // The last request of a burst is answered: the pages that its
        // requests held, now free, go back to the system.
        ::malloc_trim(0);
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t workers_ = 0;
};

// A request the server answers by itself.
struct Refusal {
    int status;
    std::string message;
    // The client may still be sending what was not read.
    bool unread = true;
};

const char* reasonOf(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Error";
    }
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered reads of one connection; each read waits at most the socket's
// time-out, so a client that stalls ends its request.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // The request line and headers, up to the empty line; "" when the
    // connection ended or stalled before a first byte.
    std::string head(std::size_t limit) {
        for (;;) {
            auto end = buffer_.find("\r\n\r\n");
            std::size_t skip = 4;
            auto bare = buffer_.find("\n\n");
            if (bare != std::string::npos && (end == std::string::npos || bare < end)) end = bare, skip = 2;
            if (end != std::string::npos && end <= limit) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + skip);
                return out;
            }
            if (buffer_.size() > limit || end != std::string::npos)
                throw Refusal{431, "the request's headers are larger than " + std::to_string(limit / 1024) + " KiB"};
            if (!fill()) {
                if (buffer_.empty()) return {};
                throw Refusal{400, "the request ended before its headers did"};
            }
        }
    }

    std::string exactly(std::size_t count) {
        while (buffer_.size() < count)
            if (!fill()) throw Refusal{400, "the request body could not be read"};
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    std::string line() {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return out;
            }
            if (buffer_.size() > 4096) throw Refusal{400, "a chunk line is too long"};
            if (!fill()) throw Refusal{400, "the request body could not be read"};
        }
    }

private:
    bool fill() {
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_;
    std::string buffer_;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0) throw Refusal{400, "the request path has a broken %-escape", false};
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

HttpRequest parseHead(const std::string& head) {
    HttpRequest request;
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        auto end = head.find('\n', start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            auto a = line.find(' ');
            auto b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (b == std::string::npos || line.compare(b + 1, 7, "HTTP/1.") != 0 || a == 0 || b == a + 1)
                throw Refusal{400, "the request line cannot be parsed", false};
            request.method = line.substr(0, a);
            std::string target = line.substr(a + 1, b - a - 1);
            if (target.front() != '/') throw Refusal{400, "the request target must be a path", false};
            request.path = percentDecoded(target.substr(0, target.find('?')));
            first = false;
        } else if (!line.empty()) {
            auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                throw Refusal{400, "a request header cannot be parsed", false};
            request.headers.emplace_back(lowered(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return request;
}

// Reads the body that the headers announce. A request with neither a
// Content-Length nor chunked coding has none (HTTP/1.1): it is answered at
// once, not after waiting for the client to close.
void readBody(HttpRequest& request, Reader& reader, int fd, std::size_t maxBody) {
    const std::string coding = lowered(request.header("transfer-encoding"));
    const std::string length = request.header("content-length");
    const bool chunked = coding.find("chunked") != std::string::npos;
    if (!chunked && length.empty()) return;
    const std::string tooLarge = "the request body is larger than " + std::to_string(maxBody / (1024 * 1024)) + " MiB";
    std::size_t announced = 0;
    if (!chunked) {
        if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 18)
            throw Refusal{400, "the request's Content-Length is no number"};
        announced = std::stoull(length);
        if (announced > maxBody) throw Refusal{413, tooLarge};
    }
    // A client that waits for leave to send gets it once the body may come.
    if (::strcasecmp(request.header("expect").c_str(), "100-continue") == 0)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!chunked) {
        request.body = reader.exactly(announced);
        return;
    }
    for (;;) {
        std::string sizeLine = reader.line();
        sizeLine = trimmed(sizeLine.substr(0, sizeLine.find(';')));
        if (sizeLine.empty() || sizeLine.size() > 8 ||
            sizeLine.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw Refusal{400, "a chunk size cannot be parsed"};
        std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) break;
        if (request.body.size() + size > maxBody) throw Refusal{413, tooLarge};
        request.body += reader.exactly(size);
        if (!reader.line().empty()) throw Refusal{400, "a chunk does not end where its size says"};
    }
    // Trailer fields, up to the empty line.
    for (int fields = 0; !reader.line().empty(); ++fields)
        if (fields > 64) throw Refusal{400, "too many trailer fields"};
}

void answer(int fd, const HttpResponse& response) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + response.body;
    sendAll(fd, text);
}

// After an answer given before the request was read whole: the client is
// told that nothing more comes, and what it still sends is read and dropped
// for a moment, so that closing does not reset the connection before the
// client has read the answer.
void closeAfterRefusal(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < 16 * 1024 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer(Limits limits) : limits_(limits) {}

HttpServer::~HttpServer() {
    if (listening_ >= 0) ::close(listening_);
}

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

const HttpServer::Route* HttpServer::find(const std::string& method, const std::string& path,
                                          std::string& segment) const {
    for (const auto& r : routes_) {
        if (r.method != method) continue;
        if (r.pattern == path) return &r;
        if (r.pattern.size() < 2 || r.pattern.compare(r.pattern.size() - 2, 2, "/*") != 0) continue;
        const std::size_t prefix = r.pattern.size() - 1;  // up to and with the "/"
        if (path.size() > prefix && path.compare(0, prefix, r.pattern, 0, prefix) == 0 &&
            path.find('/', prefix) == std::string::npos) {
            segment = path.substr(prefix);
            return &r;
        }
    }
    return nullptr;
}

void HttpServer::serveConnection(int fd) const {
    timeval io{limits_.ioSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
    Reader reader(fd);
    HttpResponse response;
    try {
        std::string head = reader.head(limits_.maxHead);
        if (head.empty()) return;
        HttpRequest request = parseHead(head);
        const Route* route = find(request.method, request.path, request.segment);
        if (!route) throw Refusal{404, "no route " + request.method + " " + request.path};
        readBody(request, reader, fd, limits_.maxBody);
        try {
            route->handler(request, response);
        } catch (...) {
            response = {500, errorBody(platform::currentError())};
        }
    } catch (const Refusal& refusal) {
        answer(fd, {refusal.status, errorBody(refusal.message)});
        if (refusal.unread) closeAfterRefusal(fd);
        return;
    } catch (...) {
        response = {500, errorBody(platform::currentError())};
    }
    answer(fd, response);
}

void HttpServer::listen(const std::string& address, int port) {
    const std::string where = address + ":" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw platform::Error("control module cannot open a socket for " + where);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        throw platform::Error("control module cannot listen on " + where);
    }
    listening_ = fd;
}

void HttpServer::serve() {
    WorkersOnDemand workers(limits_.workers);
    for (;;) {
        int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory for a moment: the waiting
                // connections stay queued until some are free again.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            throw platform::Error(std::string("control module stopped accepting: ") + std::strerror(errno));
        }
        workers.enqueue([this, fd] {
            serveConnection(fd);
            ::close(fd);
        });
    }
}

}  // namespace pelk::vum::dak::api
