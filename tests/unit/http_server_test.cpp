// The control module's HTTP server on a loopback port: what a handler is
// given of a request, the JSON answers that the server gives by itself, its
// limits at their exact bounds, the one deadline of a request, its workers
// and connections, and the descriptors it leaves behind.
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
// 1 KiB, a request time of 1 s.
HttpServer::Limits smallLimits() {
    return {.maxBody = 64, .requestTime = 1s, .workers = 4, .maxHead = 1024, .queued = 4, .connections = 64};
}

// Small limits where connections may stay idle for as long as a test needs.
HttpServer::Limits idleLimits(std::size_t connections) {
    auto limits = smallLimits();
    limits.requestTime = 60s;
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

// A server with routes that echo what they are given, one that throws, one
// that takes longer than a request may to arrive, and two that wait until
// the test lets them go (one of them on the slow workers); serving in a
// thread of its own.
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
        server_.route("GET", "/slow", [](const HttpRequest&, HttpResponse& res) {
            std::this_thread::sleep_for(1500ms);
            res.body = "{}";
        });
        auto held = [this](const HttpRequest&, HttpResponse& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            res.body = "{}";
        };
        server_.route("GET", "/held", held);
        server_.route("GET", "/held-slow", held, HttpServer::Pool::slow);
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

TEST(HttpServer, AFoldIsFoundHoweverTheHeadIsCutIntoReads) {
    Served served(smallLimits());
    // One byte a segment: a line end, the blank after it and the head's end
    // each come in reads of their own.
    auto byteByByte = [&](const std::string& request) {
        int fd = connectTo(served.port());
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : request) {
            sendAll(fd, std::string(1, c));
            std::this_thread::sleep_for(2ms);
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer = readAll(fd);
        ::close(fd);
        return answer;
    };
    std::string answer = byteByByte("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\nok");
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_TRUE(isJsonError(answer)) << answer;
    EXPECT_TRUE(served.seen().empty());
    answer = byteByByte("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(served.seen().at(0).body, "ok");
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
    Served served(smallLimits());  // 1 s for a request
    // A client that sends a byte every 100 ms never finishes its head: it is
    // closed once its second has passed, however often it sends.
    int fd = connectTo(served.port());
    const auto began = std::chrono::steady_clock::now();
    const std::string head = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: " + std::string(1000, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        if (::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) closed = true;
        if (std::chrono::steady_clock::now() - began > 20s) break;
    }
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(readAll(fd), "") << "a request cut at its deadline gets no answer";
    ::close(fd);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s) << "the deadline was not one for the whole request";

    // Half a request and then nothing: closed as well.
    EXPECT_EQ(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhal", true), "");
    // The deadline is the request's, not its handler's: a handler slower
    // than it is still answered.
    EXPECT_EQ(statusOf(served.exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    EXPECT_TRUE(served.seen().empty());
}

TEST(HttpServer, IdleConnectionsHoldNoThreadAndDoNotKeepOthersWaiting) {
    Served served(idleLimits(1000));
    const int threads = threadCount();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connectTo(served.port()));
    const std::string half = "GET /items/a HTTP/1.1\r\nHost: x\r\nX: y";
    for (int i = 0; i < 100; ++i) sendAll(idle[i], half);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(served.exchange("GET /items/b HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_LE(threadCount(), threads + 1) << "idle connections took threads";
    for (int fd : idle) ::close(fd);
}

TEST(HttpServer, WhenEveryWorkerIsBusyRequestsQueueAndPastTheQueueGet503AtOnce) {
    auto limits = smallLimits();
    limits.workers = 2;
    limits.queued = 1;
    Served served(limits);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(served.port()));
        sendAll(held.back(), "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(served.awaitHeld(2));
    // Both workers are busy: of two more requests one waits in the queue,
    // the other is answered 503 at once.
    std::vector<int> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(connectTo(served.port()));
        sendAll(more.back(), "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    pollfd answered[2] = {{more[0], POLLIN, 0}, {more[1], POLLIN, 0}};
    ASSERT_EQ(::poll(answered, 2, 30000), 1) << "not one request was refused at once";
    const int refused = answered[0].revents ? 0 : 1;
    std::string answer = readAll(more[refused]);
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_TRUE(isJsonError(answer)) << answer;
    served.release();
    held.push_back(more[1 - refused]);
    for (int fd : held) EXPECT_EQ(statusOf(readAll(fd)), 200);
    for (int fd : held) ::close(fd);
    ::close(more[refused]);
}

TEST(HttpServer, SlowRoutesHaveWorkersAndAQueueOfTheirOwn) {
    auto limits = smallLimits();
    limits.workers = 1;
    limits.queued = 1;
    limits.slowWorkers = 2;
    limits.slowQueued = 1;
    Served served(limits);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(served.port()));
        sendAll(held.back(), "GET /held-slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(served.awaitHeld(2));
    // Every slow worker is busy: of two more slow requests one waits, the
    // other is answered 503 at once.
    std::vector<int> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(connectTo(served.port()));
        sendAll(more.back(), "GET /held-slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    pollfd answered[2] = {{more[0], POLLIN, 0}, {more[1], POLLIN, 0}};
    ASSERT_EQ(::poll(answered, 2, 30000), 1) << "not one slow request was refused at once";
    const int refused = answered[0].revents ? 0 : 1;
    std::string answer = readAll(more[refused]);
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_TRUE(isJsonError(answer)) << answer;
    // The quick routes are served meanwhile, on their one worker, as often
    // as they are asked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(served.exchange("GET /items/a HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    served.release();
    held.push_back(more[1 - refused]);
    for (int fd : held) EXPECT_EQ(statusOf(readAll(fd)), 200);
    for (int fd : held) ::close(fd);
    ::close(more[refused]);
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
    Served served(idleLimits(3));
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
    const int before = fdCount();
    // Answered, refused as too large, cut at the deadline, left by the peer
    // in the middle of a request, refused before its head was read.
    EXPECT_EQ(statusOf(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok")), 200);
    EXPECT_EQ(statusOf(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                                       std::string(100, 'x'))),
              413);
    EXPECT_EQ(served.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhal", true), "");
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
