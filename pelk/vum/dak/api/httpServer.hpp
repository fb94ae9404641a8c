#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelk::vum::dak::api {

// One request as the server read it.
struct HttpRequest {
    std::string method;
    std::string path;                                          // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // the head's (no trailer's), names in lower case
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

// The control module's routes and limits over an HTTP/1.1 library (Beast on
// Asio). One I/O thread reads every connection; a connection that has not
// delivered its whole request (head and body) within requestTime is closed,
// however fast its bytes come, and an idle one costs no thread. A complete
// request goes to a worker (started on demand) of its route's pool: a route
// that may block for a minute, or one that waits for children to end, is
// served by workers of its own, so that it never keeps the quick routes
// waiting. One request per connection, every answer with "Connection:
// close". A request without a Content-Length and without chunked coding has
// an empty body and is answered at once. A head the server cannot take is
// answered as soon as its bytes show it, however they are cut into reads (a
// fault inside a field once the head is whole), and so is a chunk's line or
// a trailer with a bare line end or past maxHead. Every answer the server
// gives by itself (a request it cannot parse, a body too large, no such
// route, no room) is JSON {"error": ...}.
class HttpServer {
public:
    struct Limits {
        std::size_t maxBody;                           // bytes; a larger body gets 413
        std::chrono::milliseconds requestTime{10000};  // the whole head and body of one request
        std::size_t workers = 16;                      // requests of the quick routes handled at the same time
        std::size_t maxHead = 64 * 1024;               // a head with its empty line; each chunk's line; a trailer
        std::size_t queued = 256;                      // quick requests waiting for a worker; more get 503
        std::size_t connections = 1024;                // open at once; more are answered 503 and closed
        std::chrono::milliseconds writeTime{10000};    // the write of one answer
        std::size_t slowWorkers = 128;                 // requests of the slow routes handled at the same time
        std::size_t slowQueued = 256;                  // slow requests waiting for a worker; more get 503
        std::size_t stopWorkers = 32;                  // requests of the stop routes handled at the same time
        std::size_t stopQueued = 256;                  // stop requests waiting for a worker; more get 503
    };
    // The workers a route's requests run on: the slow ones for a route whose
    // handler may block for long (a probe), the stop ones for a route that
    // waits a few seconds for children to end, the quick ones for every
    // other. Each pool has its own workers and queue: no pool's requests
    // wait for another's.
    enum class Pool { quick, slow, stop };
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Where the server reports what it cannot do and goes on after (a failed
    // accept).
    using Log = std::function<void(const std::string&)>;

    explicit HttpServer(Limits limits, Log log = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // pattern: a path, or a path ending in "/*", which matches one more
    // segment (no "/"), given to the handler as the request's segment.
    // Routes are set before serve().
    void route(std::string method, std::string pattern, Handler handler, Pool pool = Pool::quick);

    // Binds address:port (port 0: any free one) with a listen queue of
    // SOMAXCONN; throws platform::Error when it cannot.
    void listen(const std::string& address, int port);
    // The port it listens on.
    int port() const;

    // Serves connections in the calling thread until stop().
    void serve();
    // Ends serve(); callable from any thread.
    void stop();

    // What the connections share; opaque outside httpServer.cpp.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// JSON text {"error": message}; bytes that are no UTF-8 are shown replaced.
std::string errorBody(const std::string& message);

}  // namespace pelk::vum::dak::api
