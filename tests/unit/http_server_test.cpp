// The control module's HTTP server on a loopback port: what a handler is
// given of a request, the JSON answers that the server gives by itself, a
// head, a chunk's line or a trailer judged as soon as its bytes show it
// however they are cut, or once its client has ended its side, its limits
// at their exact bounds and the memory it keeps past them, the one deadline
// of a request however fast it is sent, its pools of workers and its
// connections, and the descriptors it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelk/vum/dak/api/httpServer.hpp"

using pelk::vum::dak::api::HttpRequest;
using pelk::vum::dak::api::HttpResponse;
using pelk::vum::dak::api::HttpServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Limits small enough to reach in a test: a body of 64 bytes, a head of
// 1 KiB. The request time is one that no client of a test misses however
// busy the machine (a body of 1 MiB took 10 s at a load of 300 on 8 cores):
// what must come at once is judged against it.
HttpServer::Limits smallLimits() {
    return {.maxBody = 64, .requestTime = 120s, .workers = 4, .maxHead = 1024, .queued = 4, .connections = 64};
}

// Small limits with a request time short enough to wait out in a test, and
// still long enough for a request sent whole at once.
HttpServer::Limits deadlineLimits() {
    auto limits = smallLimits();
    limits.requestTime = 5s;
    return limits;
}

// Small limits with a bound on open connections.
HttpServer::Limits connectionLimits(std::size_t connections) {
    auto limits = smallLimits();
    limits.connections = connections;
    return limits;
}

int fdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the listing's own
}

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Retries check every 20 ms for up to a generous bound.
template <class F>
bool eventually(F check, std::chrono::milliseconds bound = 30s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A blocking client socket connected to port, whose reads wait at most 30 s.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Every byte the server sends until it closes.
std::string readAll(int fd) {
    std::string out;
    char buffer[16384];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Whether the server closed the connection without a byte of answer.
bool closedUnanswered(int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

// The bytes that the server's end of a connection holds unread, from the
// kernel's table of sockets: 0 once it has read all (or the connection is
// gone).
unsigned long unreadByServer(int client, int serverPort) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size);
    auto portOf = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues;
        if (portOf(localAddress) == serverPort && portOf(remoteAddress) == ntohs(local.sin_port))
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// Sends each part once the server has read the one before (or answered),
// so that each comes in a read of its own.
void sendInParts(int fd, int serverPort, const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        sendAll(fd, part);
        const auto until = std::chrono::steady_clock::now() + 30s;
        pollfd answered{fd, POLLIN, 0};
        while (::poll(&answered, 1, 0) == 0 && unreadByServer(fd, serverPort) > 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
}

// The bytes of text, each a part of its own.
std::vector<std::string> byteByByte(const std::string& text) {
    std::vector<std::string> parts;
    for (char c : text) parts.emplace_back(1, c);
    return parts;
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// The JSON after the last head (an interim 100 Continue comes first).
nlohmann::json bodyOf(const std::string& answer) {
    auto start = answer.rfind("\r\n\r\n");
    return start == std::string::npos ? nlohmann::json()
                                      : nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
}

bool isJsonError(const std::string& answer) {
    auto body = bodyOf(answer);
    return body.is_object() && body.contains("error") && body["error"].is_string();
}

// The resident memory of this process, the server's and the test's, in bytes.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The start of a chunked request to the echo route.
const std::string chunkedHead = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// A server with routes that echo what they are given, one that throws, one
// of each pool that waits until the test lets it go, and one of each other
// pool that answers at once; serving in a thread of its own.
class Served {
public:
    explicit Served(HttpServer::Limits limits)
        : server_(limits, [this](const std::string& message) {
              std::lock_guard<std::mutex> lock(mutex_);
              logged_.push_back(message);
          }) {
        auto echo = [this](const HttpRequest& req, HttpResponse& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(req);
            }
            res.body = nlohmann::json{{"body", req.body}}.dump();
        };
        server_.route("POST", "/echo", echo);
        server_.route("GET", "/items/*", echo);
        server_.route("GET", "/boom", [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("it broke"); });
        auto held = [this](const HttpRequest&, HttpResponse& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            res.body = "{}";
        };
        auto atOnce = [](const HttpRequest&, HttpResponse& res) { res.body = "{}"; };
        server_.route("GET", "/held", held);
        server_.route("GET", "/held-slow", held, HttpServer::Pool::slow);
        server_.route("GET", "/held-stop", held, HttpServer::Pool::stop);
        server_.route("GET", "/at-once-slow", atOnce, HttpServer::Pool::slow);
        server_.route("GET", "/at-once-stop", atOnce, HttpServer::Pool::stop);
        server_.listen("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~Served() {
        release();
        server_.stop();
        thread_.join();
    }

    int port() const { return server_.port(); }

    // Sends request (then, unless keepOpen, ends the client's side) and
    // reads the server's answer.
    std::string exchange(const std::string& request, bool keepOpen = false) {
        int fd = connectTo(port());
        std::thread client([&] {
            sendAll(fd, request);
            if (!keepOpen) ::shutdown(fd, SHUT_WR);
        });
        std::string answer = readAll(fd);
        client.join();
        ::close(fd);
        return answer;
    }

    std::vector<HttpRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(seen_, {});
    }
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logged_;
    }
    bool awaitHeld(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return held_ >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    HttpServer server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HttpRequest> seen_;
    std::vector<std::string> logged_;
    int held_ = 0;
    bool released_ = false;
};

// A request sent in parts, and how the server must answer it.
struct PartsCase {
    const char* what;
    std::vector<std::string> parts;  // each sent once the server has read the one before
    int status;
    std::string body;  // what the handler is given, when it is
};

// Each request is answered as its case says, at once once its last part is
// sent (the client waits for its answer without ending its side).
void expectAnsweredAtOnce(Served& served, const HttpServer::Limits& limits, const std::vector<PartsCase>& cases) {
    for (const auto& c : cases) {
        int fd = connectTo(served.port());
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sendInParts(fd, served.port(), c.parts);
        // Counted from the last part, which a server waiting for its
        // deadline would leave unanswered for most of it.
        const auto sent = std::chrono::steady_clock::now();
        const std::string answer = readAll(fd);
        const auto took = std::chrono::steady_clock::now() - sent;
        ::close(fd);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        EXPECT_LT(took, limits.requestTime / 4) << c.what << ": answered near its deadline, not at once";
        auto seen = served.seen();
        if (c.status != 200) {
            EXPECT_TRUE(isJsonError(answer)) << c.what << ": " << answer;
            EXPECT_TRUE(seen.empty()) << c.what;
        } else {
            ASSERT_EQ(seen.size(), 1u) << c.what;
            EXPECT_EQ(seen[0].body, c.body) << c.what;
        }
    }
}

}  // namespace

TEST(HttpServer, HandlersGetThePathTheSegmentAndTheBodyAsSent) {
    Served served(smallLimits());
    struct Case {
        const char* what;
        std::string request;
        std::string path, segment, body;
    };
    const Case cases[] = {
        {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "/echo", "", "hello"},
        {"no length is no body", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "/echo", "", ""},
        {"chunked, extension, trailer",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: "
         "1\r\n\r\n",
         "/echo", "", "abcde"},
        {"query cut, escapes decoded", "GET /items/a%20b%C3%A9?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/items/a b\xC3\xA9",
         "a b\xC3\xA9", ""},
        {"HTTP/1.0, Connection: close", "POST /echo HTTP/1.0\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         "/echo", "", "ok"},
        {"the same length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         "/echo", "", "ok"},
        {"line ends and blanks in the body are no fold",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na\r\n b", "/echo", "", "a\r\n b"},
        {"a second request in the connection is never run",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nokPOST /echo HTTP/1.1\r\nHost: "
         "x\r\nContent-Length: 3\r\n\r\nbad",
         "/echo", "", "ok"},
    };
    for (const auto& c : cases) {
        std::string answer = served.exchange(c.request);
        auto seen = served.seen();
        ASSERT_EQ(seen.size(), 1u) << c.what << ": " << answer;
        EXPECT_EQ(statusOf(answer), 200) << c.what;
        EXPECT_EQ(seen[0].path, c.path) << c.what;
        EXPECT_EQ(seen[0].segment, c.segment) << c.what;
        EXPECT_EQ(seen[0].body, c.body) << c.what;
        EXPECT_EQ(bodyOf(answer), (nlohmann::json{{"body", c.body}})) << c.what;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
        EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << c.what;
    }
    // Header names come in lower case, values as sent.
    served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nX-Thing:  a b \r\n\r\n");
    EXPECT_EQ(served.seen().at(0).header("x-thing"), "a b");
}

TEST(HttpServer, WhatItRefusesItAnswersAsJson) {
    Served served(smallLimits());
    const std::string big(100, 'x');
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no path", "GET items HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"broken escape", "GET /items/%f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"header without colon", "GET /boom HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", 400},
        {"bare line ends", "POST /echo HTTP/1.1\nContent-Length: 2\n\nok", 400},
        {"a fourth token on the request line", "GET /boom HTTP/1.1 x\r\n\r\n", 400},
        {"HTTP/1.9", "GET /boom HTTP/1.9\r\n\r\n", 505},
        {"HTTP/2.0", "GET /boom HTTP/2.0\r\n\r\n", 505},
        {"NUL in a header value", "GET /boom HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400},
        {"length no number", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello", 400},
        {"two different lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
         400},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked and length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
        {"an unknown coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        {"a coding before chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        {"body shorter than its length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello", 400},
        {"broken chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"length above the bound", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + big, 413},
        {"chunks above the bound",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + big + "\r\n0\r\n\r\n", 413},
        {"headers above the bound", "GET /boom HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'y') + "\r\n\r\n", 431},
        {"a target above the bound", "GET /" + std::string(2000, 'y') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"no such route", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"route of another method", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"a deeper path than the pattern", "GET /items/a/b HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"handler throws", "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", 500},
        {"HTTP/1.1 without Host", "GET /items/a HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /items/a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"a length folded onto the next line", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\nok",
         400},
        {"a value folded with a tab", "GET /items/a HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        std::string answer = served.exchange(c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        EXPECT_TRUE(isJsonError(answer)) << c.what << ": " << answer;
        EXPECT_TRUE(served.seen().empty()) << c.what;
    }
    EXPECT_EQ(bodyOf(served.exchange("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"))["error"], "it broke");
}

TEST(HttpServer, AHeadIsJudgedAsSoonAsItsBytesShowItHoweverTheyAreCut) {
    const auto limits = smallLimits();
    Served served(limits);
    const std::string folded = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\nok";
    const std::string good = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
    const std::string pastBound = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100, 'y') + "\n\n";
    // The first bytes of a TLS connection: a handshake record and its
    // ClientHello.
    const std::string clientHello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(32, '\x5a');
    const std::vector<PartsCase> cases = {
        {"bare LF line ends", {"GET /items/a HTTP/1.1\nHost: x\n\n"}, 400},
        {"a bare LF after the request line, a byte a read", byteByByte("GET /items/a HTTP/1.1\r\nHost: x\n\n"), 400},
        {"bare CR line ends", {"GET /items/a HTTP/1.1\rHost: x\r\r"}, 400},
        {"a bare CR at the end of a read", {"GET /items/a HTTP/1.1\r\nHost: x\r", "X: y\r\n\r\n"}, 400},
        {"HTTP/0.9", {"GET /items/a\r\n"}, 400},
        {"HTTP/0.9, a byte a read", byteByByte("GET /items/a\r\n"), 400},
        {"garbage", {"GARBAGE\r\n"}, 400},
        {"a TLS ClientHello", {clientHello}, 400},
        {"a fourth token on the request line", {"GET /items/a HTTP/1.1 x\r\n"}, 400},
        {"HTTP/1.9", {"GET /items/a HTTP/1.9\r\n"}, 505},
        {"the HTTP/2 preface", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, 505},
        {"a head past its bound that never ends",
         {"GET /items/a HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100, 'y')},
         431},
        {"a bare LF past the bound, in the read that crosses it",
         {pastBound.substr(0, 1000), pastBound.substr(1000)},
         431},
        {"a fold, a byte a read", byteByByte(folded), 400},
        {"a fold cut between CR and LF", {folded.substr(0, 46), folded.substr(46)}, 400},
        {"a fold cut between LF and the blank", {folded.substr(0, 47), folded.substr(47)}, 400},
        {"a tab fold cut after the tab", {"GET /items/a HTTP/1.1\r\nHost: x\r\nX: a\r\n\t", "b\r\n\r\n"}, 400},
        {"a request a byte a read", byteByByte(good), 200, "ok"},
        {"the head's end cut between CR and LF", {good.substr(0, 50), good.substr(50)}, 200, "ok"},
        {"the head's end cut before its empty line", {good.substr(0, 49), "\r\n", "ok"}, 200, "ok"},
        {"a body that begins with a blank",
         {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", " ok"},
         200,
         " ok"},
    };
    ASSERT_EQ(folded.substr(44, 4), ":\r\n ");
    ASSERT_EQ(good.substr(49, 2), "\r\n");
    expectAnsweredAtOnce(served, limits, cases);
}

TEST(HttpServer, AChunkLineOrATrailerIsJudgedAsSoonAsItsBytesShowItHoweverTheyAreCut) {
    const auto limits = smallLimits();
    Served served(limits);
    const std::string lastChunk = chunkedHead + "2\r\nok\r\n0\r\n";
    const std::string pastBound = lastChunk + "X: " + std::string(1100, 'y') + "\n\n";
    const std::string good = chunkedHead + "1;a=b\r\no\r\n1\r\nk\r\n0;c\r\nT: 1\r\n\r\n";
    const std::vector<PartsCase> cases = {
        {"a bare LF ending a chunk's line", {chunkedHead, "2\n"}, 400},
        {"a bare LF after a chunk's data", {chunkedHead + "2\r\nok", "\n"}, 400},
        {"a bare LF ending the last chunk's line", {chunkedHead + "2\r\nok\r\n0\n"}, 400},
        {"a bare LF in the trailer", {lastChunk + "T: 1\n"}, 400},
        {"a bare LF ending the trailer", {lastChunk + "T: 1\r\n\n"}, 400},
        {"a bare CR in the trailer", {lastChunk + "T: 1\rX"}, 400},
        {"a trailer a byte a read with a bare LF", byteByByte(lastChunk + "T: 1\n"), 400},
        {"a trailer's fold before its end", {lastChunk + "T: 1\r\n 2"}, 400},
        {"a chunk's line past its bound that never ends", {chunkedHead + "1;x=" + std::string(1100, 'e')}, 413},
        {"the last chunk's line past its bound", {chunkedHead + "0;x=" + std::string(1100, 'e')}, 413},
        {"a trailer past its bound that never ends", {lastChunk + "X: " + std::string(1100, 'y')}, 431},
        {"a bare LF past the trailer's bound, in the read that crosses it",
         {pastBound.substr(0, lastChunk.size() + 1000), pastBound.substr(lastChunk.size() + 1000)},
         431},
        {"extensions and a trailer a byte a read", byteByByte(good), 200, "ok"},
        {"each line cut between CR and LF",
         {chunkedHead + "1;a=b\r", "\no\r", "\n0\r", "\nT: 1\r", "\n\r", "\n"},
         200,
         "o"},
    };
    expectAnsweredAtOnce(served, limits, cases);
}

TEST(HttpServer, ATrailerNeverAddsToTheFieldsOfTheHead) {
    Served served(smallLimits());
    struct Case {
        const char* what;
        std::string trailer;
        int status;
    };
    const Case cases[] = {
        {"a field", "T: 1\r\n", 200},
        {"a second Host", "Host: b\r\n", 200},
        {"a folded line", "T: 1\r\n 2\r\n", 400},
        {"a line folded with a tab", "Host: b\r\n\tc\r\n", 400},
    };
    for (const auto& c : cases) {
        const std::string answer =
            served.exchange("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
                            c.trailer + "\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        auto seen = served.seen();
        if (c.status != 200) {
            EXPECT_TRUE(isJsonError(answer)) << c.what << ": " << answer;
            EXPECT_TRUE(seen.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].body, "ok") << c.what;
        std::vector<std::pair<std::string, std::string>> head = {{"host", "a"}, {"transfer-encoding", "chunked"}};
        EXPECT_EQ(seen[0].headers, head) << c.what;
    }
}

TEST(HttpServer, TheBodyAndHeadLimitsHoldAtTheirExactBound) {
    auto limits = smallLimits();
    limits.maxBody = MiB;
    Served served(limits);
    for (std::size_t size : {MiB, MiB + 1}) {
        const std::string body(size, 'b');
        const int expected = size == MiB ? 200 : 413;
        std::string answer = served.exchange(
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
        EXPECT_EQ(statusOf(answer), expected) << "length " << size;
        // In two chunks, so that only their sum passes the bound.
        const std::size_t half = size / 2;
        std::ostringstream chunked;
        chunked << "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                << std::hex << half << "\r\n"
                << body.substr(0, half) << "\r\n"
                << (size - half) << "\r\n"
                << body.substr(half) << "\r\n0\r\n\r\n";
        answer = served.exchange(chunked.str());
        EXPECT_EQ(statusOf(answer), expected) << "chunked " << size;
        if (expected == 200) {
            auto seen = served.seen();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].body.size(), MiB);
            EXPECT_EQ(seen[1].body, body);
        }
    }
    EXPECT_TRUE(served.seen().empty());

    // The head: request line, headers and the empty line, 1 KiB at most.
    for (std::size_t size : {1024u, 1025u}) {
        const std::string start = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: ";
        const std::string head = start + std::string(size - start.size() - 4, 'h') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        EXPECT_EQ(statusOf(served.exchange(head)), size == 1024 ? 200 : 431) << "head " << size;
    }

    // A chunk's line (size, extensions and line end) and a trailer (its
    // fields and the empty line) are held to the head's bound, whole in one
    // read or cut before their last byte.
    for (std::size_t size : {1024u, 1025u}) {
        const std::string line = "1;x=" + std::string(size - 6, 'e') + "\r\n";
        const std::string trailer = "X: " + std::string(size - 7, 't') + "\r\n\r\n";
        ASSERT_EQ(line.size(), size);
        ASSERT_EQ(trailer.size(), size);
        struct Case {
            const char* what;
            std::string request;
            std::size_t last;  // where the line's or the trailer's last byte is
            int status;        // past the bound
        };
        const std::string withTrailer = chunkedHead + "1\r\no\r\n0\r\n" + trailer;
        const Case cases[] = {
            {"a chunk's line", chunkedHead + line + "o\r\n0\r\n\r\n", chunkedHead.size() + size - 1, 413},
            {"a trailer", withTrailer, withTrailer.size() - 1, 431},
        };
        for (const auto& c : cases) {
            const int expected = size == 1024 ? 200 : c.status;
            EXPECT_EQ(statusOf(served.exchange(c.request)), expected) << c.what << " of " << size << ", whole";
            int fd = connectTo(served.port());
            sendInParts(fd, served.port(), {c.request.substr(0, c.last), c.request.substr(c.last)});
            EXPECT_EQ(statusOf(readAll(fd)), expected) << c.what << " of " << size << ", cut before its last byte";
            ::close(fd);
        }
    }
}

TEST(HttpServer, AClientThatWaitsForLeaveGetsItUnlessItsBodyIsTooLarge) {
    Served served(smallLimits());
    std::string answer =
        served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(served.seen().at(0).body, "ok");
    answer = served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
}

TEST(HttpServer, ARequestHasOneDeadlineForItsWholeHeadAndBody) {
    const auto limits = deadlineLimits();
    Served served(limits);
    // The deadline is the request's, not its handler's: a handler still at
    // work when it has passed (held here until the deadlines below are
    // over) is answered.
    int handled = connectTo(served.port());
    sendAll(handled, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(served.awaitHeld(1));
    // Half a request and then nothing.
    int half = connectTo(served.port());
    sendAll(half, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhal");
    // A client that sends a byte every 100 ms would take 100 s for its
    // head: it is closed once its deadline has passed, however often it
    // sends, where a deadline for each read would never close it.
    int fd = connectTo(served.port());
    const auto began = std::chrono::steady_clock::now();
    const std::string head = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: " + std::string(960, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        if (::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) closed = true;
        if (std::chrono::steady_clock::now() - began > 60s) break;
    }
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(closed) << "the deadline was not one for the whole request";
    EXPECT_EQ(readAll(fd), "") << "a request cut at its deadline gets no answer";
    ::close(fd);
    EXPECT_GE(took, limits.requestTime * 9 / 10);
    EXPECT_TRUE(closedUnanswered(half));
    ::close(half);
    served.release();
    EXPECT_EQ(statusOf(readAll(handled)), 200);
    ::close(handled);
    EXPECT_TRUE(served.seen().empty());
}

TEST(HttpServer, AClientThatSendsWithoutPauseIsCutAtTheDeadline) {
    auto limits = deadlineLimits();
    limits.maxBody = 256 * MiB;
    Served served(limits);
    // Chunks of one byte, each with a line of 1000 bytes within the bound:
    // a body that never ends, sent as fast as the connection takes it, for
    // up to 30 s.
    std::string block;
    while (block.size() < 64 * 1024) block += "1;x=" + std::string(990, 'e') + "\r\nd\r\n";
    int fd = connectTo(served.port());
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const auto began = std::chrono::steady_clock::now();
    sendAll(fd, chunkedHead);
    std::size_t sent = 0;
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - began < 30s) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        cut = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(cut) << "still taken after 30 s and " << sent / MiB << " MiB";
    EXPECT_GE(took, limits.requestTime * 9 / 10);
    EXPECT_LT(took, limits.requestTime * 3) << sent / MiB << " MiB sent";
    EXPECT_EQ(readAll(fd), "") << "a request cut at its deadline gets no answer";
    ::close(fd);
    EXPECT_TRUE(served.seen().empty());
}

TEST(HttpServer, ATrailerOrAChunkLineThatNeverEndsIsRefusedAtItsBoundAndNotKept) {
    const auto limits = smallLimits();
    Served served(limits);
    struct Case {
        const char* what;
        std::string start;  // the rest is the same byte, for ever
        int status;
    };
    const Case cases[] = {
        {"a trailer", chunkedHead + "2\r\nok\r\n0\r\nX: ", 431},
        {"a chunk's extension", chunkedHead + "2\r\nok\r\n2;x=", 413},
    };
    for (const auto& c : cases) {
        const std::size_t before = residentBytes();
        int fd = connectTo(served.port());
        // The client sends 64 MiB as fast as the server takes them, or until
        // the server closes, whatever it answers meanwhile.
        std::size_t sent = 0, peak = before;
        std::thread sender([&] {
            sendAll(fd, c.start);
            const std::string block(64 * 1024, 'y');
            while (sent < 64 * MiB) {
                const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
                if (sent % MiB < static_cast<std::size_t>(n)) peak = std::max(peak, residentBytes());
            }
        });
        const auto began = std::chrono::steady_clock::now();
        pollfd answered{fd, POLLIN, 0};
        const bool answeredAtAll = ::poll(&answered, 1, 30000) == 1;
        const auto took = std::chrono::steady_clock::now() - began;
        const std::string answer = readAll(fd);
        sender.join();
        ::close(fd);
        EXPECT_TRUE(answeredAtAll) << c.what << ": no answer after " << sent / MiB << " MiB";
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        EXPECT_TRUE(isJsonError(answer)) << c.what << ": " << answer;
        EXPECT_LT(took, limits.requestTime / 4) << c.what;
        // What the server read past its bound it dropped: it grew by far
        // less than what was sent.
        EXPECT_LT(peak - before, 8 * MiB)
            << c.what << ": " << (peak - before) / MiB << " MiB more held after " << sent / MiB << " MiB sent";
        EXPECT_TRUE(served.seen().empty()) << c.what;
    }
}

TEST(HttpServer, ARequestCutShortByItsClientEndingItsSideIsAnsweredAtOnceWhereverItIsCut) {
    const auto limits = smallLimits();
    Served served(limits);
    const std::string request = chunkedHead + "2;a=b\r\nok\r\n0\r\nT: 1\r\n\r\n";
    // The client ends its side right after its last byte, or once the
    // server has read it; the end of the stream and the bytes before it
    // come in one read or in two, whichever way the server takes them.
    for (bool readFirst : {false, true}) {
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            int fd = connectTo(served.port());
            if (readFirst)
                sendInParts(fd, served.port(), {request.substr(0, cut)});
            else
                sendAll(fd, request.substr(0, cut));
            ::shutdown(fd, SHUT_WR);
            const auto ended = std::chrono::steady_clock::now();
            const std::string answer = readAll(fd);
            const auto took = std::chrono::steady_clock::now() - ended;
            ::close(fd);
            const std::string what = "cut after " + std::to_string(cut) + " bytes" + (readFirst ? ", read first" : "");
            EXPECT_EQ(statusOf(answer), 400) << what << ": " << answer;
            EXPECT_TRUE(isJsonError(answer)) << what << ": " << answer;
            EXPECT_LT(took, limits.requestTime / 4) << what << ": answered near its deadline, not at once";
        }
    }
    EXPECT_TRUE(served.seen().empty());
}

TEST(HttpServer, IdleConnectionsHoldNoThreadAndDoNotKeepOthersWaiting) {
    const auto limits = connectionLimits(1000);
    Served served(limits);
    const int threads = threadCount();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connectTo(served.port()));
    const std::string half = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: y";
    for (int i = 0; i < 100; ++i) sendAll(idle[i], half);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(served.exchange("GET /items/b HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, limits.requestTime / 2) << "it waited for idle ones";
    EXPECT_LE(threadCount(), threads + 1) << "idle connections took threads";
    for (int fd : idle) ::close(fd);
}

TEST(HttpServer, EachPoolQueuesItsRequestsAndPastItsQueueAnswers503AtOnceWhileTheOthersServe) {
    using Limits = HttpServer::Limits;
    struct Case {
        const char* pool;
        std::string held;    // a route of the pool that waits until the test lets it go
        std::string atOnce;  // a route of the pool that answers at once
        std::size_t Limits::*workers;
        std::size_t Limits::*queued;
    };
    const Case cases[] = {
        {"quick", "/held", "/items/a", &Limits::workers, &Limits::queued},
        {"slow", "/held-slow", "/at-once-slow", &Limits::slowWorkers, &Limits::slowQueued},
        {"stop", "/held-stop", "/at-once-stop", &Limits::stopWorkers, &Limits::stopQueued},
    };
    for (const auto& c : cases) {
        // Two workers and a queue of one for the pool under test, one worker
        // for each other pool.
        auto limits = smallLimits();
        for (const auto& other : cases) {
            limits.*other.workers = 1;
            limits.*other.queued = 1;
        }
        limits.*c.workers = 2;
        Served served(limits);
        const std::string request = "GET " + c.held + " HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(connectTo(served.port()));
            sendAll(held.back(), request);
        }
        ASSERT_TRUE(served.awaitHeld(2)) << c.pool;
        // Both workers are busy: of two more requests one waits in the queue,
        // the other is answered 503 at once.
        std::vector<int> more;
        for (int i = 0; i < 2; ++i) {
            more.push_back(connectTo(served.port()));
            sendAll(more.back(), request);
        }
        pollfd answered[2] = {{more[0], POLLIN, 0}, {more[1], POLLIN, 0}};
        ASSERT_EQ(::poll(answered, 2, 30000), 1) << c.pool << ": not one request was refused at once";
        const int refused = answered[0].revents ? 0 : 1;
        std::string answer = readAll(more[refused]);
        EXPECT_EQ(statusOf(answer), 503) << c.pool << ": " << answer;
        EXPECT_TRUE(isJsonError(answer)) << c.pool << ": " << answer;
        // The other pools' routes are served meanwhile, on their one worker,
        // as often as they are asked.
        for (const auto& other : cases)
            for (int i = 0; other.pool != c.pool && i < 3; ++i)
                EXPECT_EQ(statusOf(served.exchange("GET " + other.atOnce + " HTTP/1.1\r\nHost: x\r\n\r\n")), 200)
                    << other.pool << " beside a busy " << c.pool;
        served.release();
        held.push_back(more[1 - refused]);
        for (int fd : held) EXPECT_EQ(statusOf(readAll(fd)), 200) << c.pool;
        for (int fd : held) ::close(fd);
        ::close(more[refused]);
    }
}

TEST(HttpServer, RequestsThatFitTheWorkersAndTheQueueAreTakenHoweverFastTheyCome) {
    auto limits = smallLimits();
    limits.slowWorkers = 16;
    limits.slowQueued = 16;
    Served served(limits);
    // Connected first, so that the heads come in one burst: the workers
    // started for the first ones have not taken their requests yet when
    // the last ones arrive, which wait in the queue all the same.
    std::vector<int> clients;
    for (int i = 0; i < 32; ++i) clients.push_back(connectTo(served.port()));
    for (int fd : clients) sendAll(fd, "GET /held-slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(served.awaitHeld(16));
    served.release();
    for (int fd : clients) {
        std::string answer = readAll(fd);
        EXPECT_EQ(statusOf(answer), 200) << answer;
        ::close(fd);
    }
}

TEST(HttpServer, PastTheBoundOnConnectionsANewOneGets503AtOnce) {
    Served served(connectionLimits(3));
    const int before = fdCount();
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connectTo(served.port()));
    // The server counts a connection once it has accepted it.
    ASSERT_TRUE(
        eventually([&] { return statusOf(served.exchange("GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n")) == 503; }));
    std::string refused = served.exchange("GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(refused), 503) << refused;
    EXPECT_TRUE(isJsonError(refused)) << refused;
    ::close(idle.back());
    idle.pop_back();
    EXPECT_TRUE(
        eventually([&] { return statusOf(served.exchange("GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n")) == 200; }));
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(eventually([&] { return fdCount() == before; }))
        << fdCount() << " descriptors, " << before << " before";
}

TEST(HttpServer, NoDescriptorIsLeftOpenAfterAConnectionOfAnyKindEnds) {
    Served served(smallLimits());
    Served cut(deadlineLimits());
    const int before = fdCount();
    // Answered, refused as too large, cut at the deadline, left by the peer
    // in the middle of a request, refused before its head was read.
    EXPECT_EQ(statusOf(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok")), 200);
    EXPECT_EQ(statusOf(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                                       std::string(100, 'x'))),
              413);
    EXPECT_EQ(cut.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhal", true), "");
    int fd = connectTo(served.port());
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhal");
    ::close(fd);
    EXPECT_EQ(statusOf(served.exchange("GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n")), 400);
    EXPECT_TRUE(eventually([&] { return fdCount() == before; }))
        << fdCount() << " descriptors, " << before << " before";
    served.seen();
}

TEST(HttpServer, AFailedAcceptIsLoggedAndTheServerGoesOn) {
    Served served(smallLimits());
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Every descriptor the process may have is taken: the server cannot
    // accept the connection that the kernel has already completed.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(fdCount() + 4);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(served.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const bool logged = eventually([&] { return !served.logged().empty(); });
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(logged);
    EXPECT_NE(served.logged().at(0).find("cannot accept"), std::string::npos) << served.logged().at(0);

    // The waiting connection is served once descriptors are free again, and
    // so are new ones.
    timeval wait{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sendAll(client, "GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(readAll(client)), 200);
    ::close(client);
    EXPECT_EQ(statusOf(served.exchange("GET /items/b HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    EXPECT_EQ(served.logged().size(), 1u) << "one line for a run of failures";
}
