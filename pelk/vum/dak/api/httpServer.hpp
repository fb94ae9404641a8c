#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::vum::dak::api {

// One request as the server read it.
struct HttpRequest {
    std::string method;
    std::string path;                                          // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string segment;  // what stood for "*" in the route's pattern

    // The value of a header, "" when the request has none.
    std::string header(const std::string& lowerName) const;
};

// A JSON answer.
struct HttpResponse {
    int status = 200;
    std::string body;
};

// A small HTTP/1.1 server for the control module: one request per
// connection, answered with "Connection: close". A request without a
// Content-Length and without chunked coding has an empty body and is
// answered at once. Every answer the server gives by itself (a request it
// cannot parse, a body too large, no such route) is JSON {"error": ...}.
class HttpServer {
public:
    struct Limits {
        std::size_t maxBody;              // bytes; a larger body gets 413
        int ioSeconds;                    // each read of a request and each write of an answer
        std::size_t workers;              // connections served at the same time
        std::size_t maxHead = 64 * 1024;  // request line and headers
    };
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    explicit HttpServer(Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // pattern: a path, or a path ending in "/*", which matches one more
    // segment (no "/"), given to the handler as the request's segment.
    void route(std::string method, std::string pattern, Handler handler);

    // Binds address:port with a listen queue of SOMAXCONN; throws
    // platform::Error when it cannot.
    void listen(const std::string& address, int port);

    // Serves connections for as long as the socket listens.
    void serve();

    // Reads one request from a connected socket and answers it (what every
    // worker does; a test can hand it one end of a socket pair).
    void serveConnection(int fd) const;

private:
    struct Route {
        std::string method, pattern;
        Handler handler;
    };
    const Route* find(const std::string& method, const std::string& path, std::string& segment) const;

    Limits limits_;
    std::vector<Route> routes_;
    int listening_ = -1;
};

// JSON text {"error": message}; bytes that are no UTF-8 are shown replaced.
std::string errorBody(const std::string& message);

}  // namespace pelk::vum::dak::api
