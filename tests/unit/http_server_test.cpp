// The control module's HTTP server, one connection at a time over a socket
// pair: what a handler is given of a request, and the JSON answers that the
// server gives by itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pelk/vum/dak/api/httpServer.hpp"

using pelk::vum::dak::api::HttpRequest;
using pelk::vum::dak::api::HttpResponse;
using pelk::vum::dak::api::HttpServer;

namespace {

struct Exchange {
    std::string answer;  // every byte the server sent
    HttpRequest seen;    // what the handler was given
    bool handled = false;
};

// Two routes that echo what they are given, and one that throws.
void addRoutes(HttpServer& server, Exchange& out) {
    auto echo = [&out](const HttpRequest& req, HttpResponse& res) {
        out.seen = req;
        out.handled = true;
        res.body = nlohmann::json{{"body", req.body}}.dump();
    };
    server.route("POST", "/echo", echo);
    server.route("GET", "/items/*", echo);
    server.route("GET", "/boom", [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("it broke"); });
}

// Sends request (then, unless keepOpen, ends the client's side) and reads
// the server's answer.
Exchange exchange(const std::string& request, std::size_t maxBody = 64, bool keepOpen = false) {
    Exchange out;
    // A body of at most maxBody bytes, reads of 1 s, headers of 1 KiB.
    HttpServer server({maxBody, 1, 1, 1024});
    addRoutes(server, out);
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread client([&] {
        std::size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = ::send(pair[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (!keepOpen) ::shutdown(pair[1], SHUT_WR);
    });
    server.serveConnection(pair[0]);
    ::close(pair[0]);
    client.join();
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(pair[1], buffer, sizeof buffer, 0)) > 0) out.answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pair[1]);
    return out;
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// The JSON after the last head (an interim 100 Continue comes first).
nlohmann::json bodyOf(const std::string& answer) {
    auto start = answer.rfind("\r\n\r\n");
    return start == std::string::npos ? nlohmann::json()
                                      : nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
}

}  // namespace

TEST(HttpServer, HandlersGetThePathTheSegmentAndTheBodyAsSent) {
    struct Case {
        const char* what;
        std::string request;
        std::string path, segment, body;
    };
    const Case cases[] = {
        {"length", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "/echo", "", "hello"},
        {"no length is no body", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "/echo", "", ""},
        {"chunked, extension, trailer",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
         "/echo", "", "abcde"},
        {"bare line ends", "POST /echo HTTP/1.1\nContent-Length: 2\n\nok", "/echo", "", "ok"},
        {"query cut, escapes decoded", "GET /items/a%20b%C3%A9?x=1 HTTP/1.1\r\n\r\n", "/items/a b\xC3\xA9",
         "a b\xC3\xA9", ""},
    };
    for (const auto& c : cases) {
        Exchange e = exchange(c.request);
        ASSERT_TRUE(e.handled) << c.what << ": " << e.answer;
        EXPECT_EQ(statusOf(e.answer), 200) << c.what;
        EXPECT_EQ(e.seen.path, c.path) << c.what;
        EXPECT_EQ(e.seen.segment, c.segment) << c.what;
        EXPECT_EQ(e.seen.body, c.body) << c.what;
        EXPECT_EQ(bodyOf(e.answer), (nlohmann::json{{"body", c.body}})) << c.what;
        EXPECT_NE(e.answer.find("Connection: close\r\n"), std::string::npos) << c.what;
    }
}

TEST(HttpServer, WhatItRefusesItAnswersAsJson) {
    const std::string big(100, 'x');
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no path", "GET items HTTP/1.1\r\n\r\n", 400},
        {"broken escape", "GET /items/%f HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET /boom HTTP/1.1\r\nnonsense\r\n\r\n", 400},
        {"length no number", "POST /echo HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400},
        {"body shorter than its length", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", 400},
        {"broken chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"length above the bound", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + big, 413},
        {"chunks above the bound",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + big + "\r\n0\r\n\r\n", 413},
        {"headers above the bound", "GET /boom HTTP/1.1\r\nX: " + std::string(2000, 'y') + "\r\n\r\n", 431},
        {"no such route", "GET /nowhere HTTP/1.1\r\n\r\n", 404},
        {"route of another method", "GET /echo HTTP/1.1\r\n\r\n", 404},
        {"a deeper path than the pattern", "GET /items/a/b HTTP/1.1\r\n\r\n", 404},
        {"handler throws", "GET /boom HTTP/1.1\r\n\r\n", 500},
    };
    for (const auto& c : cases) {
        Exchange e = exchange(c.request);
        EXPECT_EQ(statusOf(e.answer), c.status) << c.what << ": " << e.answer;
        auto body = bodyOf(e.answer);
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
            << c.what << ": " << e.answer;
        EXPECT_EQ(e.handled, false) << c.what;
    }
    EXPECT_EQ(bodyOf(exchange("GET /boom HTTP/1.1\r\n\r\n").answer)["error"], "it broke");
}

TEST(HttpServer, AClientThatWaitsForLeaveGetsItAndOneThatStallsIsAnswered) {
    Exchange e = exchange("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(e.answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << e.answer;
    EXPECT_EQ(e.seen.body, "ok");
    // Too large: refused before any leave to send.
    e = exchange("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_EQ(e.answer.rfind("HTTP/1.1 413 ", 0), 0u) << e.answer;

    // A client that sends half a request and then nothing, without closing,
    // is answered once the read time (1 s here) has passed.
    auto began = std::chrono::steady_clock::now();
    e = exchange("POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nhal", 64, true);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(statusOf(e.answer), 400) << e.answer;
    EXPECT_LT(took, std::chrono::seconds(4));
}
