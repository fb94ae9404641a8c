#include "pelk/vum/dak/api/httpServer.hpp"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/guard.hpp"
#include "platform/record.hpp"

namespace pelk::vum::dak::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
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

// Up to a limit of workers, each started when a request finds none free and
// ending when no request waits. Workers kept for ever would each keep their
// stack pages and their allocator cache for the life of the service, however
// rarely a burst of requests needed that many.
class WorkersOnDemand {
public:
    WorkersOnDemand(std::size_t limit, std::size_t queued) : limit_(limit), queued_(queued) {}
    // Waits for the workers that still handle a request.
    ~WorkersOnDemand() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return workers_ == 0; });
    }
    WorkersOnDemand(const WorkersOnDemand&) = delete;
    WorkersOnDemand& operator=(const WorkersOnDemand&) = delete;

    // False when every worker is busy and the queue is full, or when no
    // worker runs and none can be started.
    bool offer(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workers_ < limit_) {
            try {
                std::thread([this] { work(); }).detach();
                ++workers_;
            } catch (const std::system_error&) {
                if (workers_ == 0) return false;
            }
        }
        // Every worker has a request of its own, running or not yet taken
        // (a worker just started may not have run yet): the requests beyond
        // them wait in the queue.
        if (pending_ >= workers_ + queued_) return false;
        jobs_.push_back(std::move(job));
        ++pending_;
        return true;
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --pending_;
        }
        if (--workers_ > 0) return;
        ended_.notify_all();
        lock.unlock();
        // The last request of a burst is answered: the pages that its
        // requests held, now free, go back to the system.
        ::malloc_trim(0);
    }

    const std::size_t limit_, queued_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t workers_ = 0;
    std::size_t pending_ = 0;  // requests taken and not yet answered: running or waiting
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string sizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The characters of a method (a token) and of a request target, as the
// parser takes them.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isTargetChar(char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; }

// The lines of a request's head, or of a chunked body's trailer, looked at
// as their bytes come, however they are cut into reads, and before the
// parser takes them. So that a head the server never takes is refused as
// soon as its bytes show it (a line that ends in a bare CR or LF, a request
// line that is no HTTP/1.x one, bytes of another protocol), not when its
// deadline is over; and so that no field folded over two lines (a line
// that begins with a blank) reaches the parser, which would join it into
// one value: "Content-Length:" with its number on the next line would count
// as a length, where another reader of the same bytes may see none.
class HeadLines {
public:
    enum class Seen { more, whole, folded, broken };
    // A trailer has no request line: its fields come first.
    explicit HeadLines(bool requestLine) : part_(requestLine ? Part::method : Part::fields) {}

    // text: every byte since the head began; those looked at before are
    // not looked at again.
    Seen look(std::string_view text) {
        for (; looked_ < text.size(); ++looked_) {
            const std::size_t i = looked_;
            const char c = text[i];
            const bool afterCr = i > 0 && text[i - 1] == '\r';
            if (afterCr != (c == '\n')) return broken(http::error::bad_line_ending);  // a bare CR or LF
            if (part_ == Part::fields) {
                if (i == lineStart_ && (c == ' ' || c == '\t')) return Seen::folded;
                if (c == '\n' && i == lineStart_ + 1) return Seen::whole;
                if (c == '\n') lineStart_ = i + 1;
            } else if (auto seen = takeRequestLine(c, i); seen != Seen::more) {
                return seen;
            }
        }
        return Seen::more;
    }
    // What is wrong with it, once broken.
    const beast::error_code& why() const { return why_; }

private:
    enum class Part { method, target, version, end, fields };

    Seen broken(http::error e) {
        why_ = e;
        return Seen::broken;
    }

    // method SP target SP HTTP/<digit>.<digit> CRLF; each part refused with
    // the parser's own error as soon as a byte cannot belong to it.
    Seen takeRequestLine(char c, std::size_t at) {
        switch (part_) {
            case Part::method:
            case Part::target:
                if (part_ == Part::method ? isTokenChar(c) : isTargetChar(c)) {
                    ++partSize_;
                } else if (c == ' ' && partSize_ > 0) {
                    part_ = part_ == Part::method ? Part::target : Part::version;
                    partSize_ = 0;
                } else {
                    return broken(part_ == Part::method ? http::error::bad_method : http::error::bad_target);
                }
                return Seen::more;
            case Part::version: {
                constexpr std::string_view form = "HTTP/#.#\r";
                const char expected = form[partSize_];
                if (expected == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != expected)
                    return broken(http::error::bad_version);
                if (expected == '#') version_ = version_ * 10 + (c - '0');
                if (++partSize_ == form.size()) part_ = Part::end;
                return Seen::more;
            }
            default:  // the LF after the CR: the request line is whole
                if (version_ != 10 && version_ != 11) return broken(http::error::bad_version);
                part_ = Part::fields;
                lineStart_ = at + 1;
                return Seen::more;
        }
    }

    Part part_;
    std::size_t partSize_ = 0;   // bytes of the request line's part so far
    int version_ = 0;            // 11 for HTTP/1.1
    std::size_t looked_ = 0;     // bytes looked at
    std::size_t lineStart_ = 0;  // where the line of fields being read began
    beast::error_code why_;
};

// What the parser of a chunked body keeps unread until it is whole: a
// chunk's line (after the line end that closes the data of the chunk before
// it), or the last chunk's line and the trailer after it. The parser bounds
// neither and takes a line end only as CRLF, so that a line that never ends,
// or ends in a bare LF, would be kept and waited for until the deadline.
// Looked at as their bytes come, each line and the trailer are held to a
// bound of their own (the head's), and a bare CR or LF, or a folded field of
// the trailer, is refused at once. Only the bytes within the bound are
// looked at, as in a head.
class ChunkLines {
public:
    enum class Seen { more, whole, folded, broken, lineTooLarge, trailerTooLarge };
    explicit ChunkLines(std::size_t bound) : bound_(bound) {}

    // text: every byte since the line began; those looked at before are not
    // looked at again. A line is taken for the last chunk's once it is
    // whole: the parser takes any other at its end. Whole: the trailer's
    // empty line has come.
    Seen look(std::string_view text) {
        for (; !trailer_ && looked_ < std::min(text.size(), lineStart_ + bound_); ++looked_) {
            const std::size_t i = looked_;
            const bool afterCr = i > 0 && text[i - 1] == '\r';
            if (afterCr != (text[i] == '\n')) return Seen::broken;
            if (text[i] != '\n') continue;
            if (i == 1) {
                lineStart_ = 2;  // the line end after the data of the chunk before
            } else {
                trailer_.emplace(false);
                trailerStart_ = i + 1;
            }
        }
        if (!trailer_) return text.size() >= lineStart_ + bound_ ? Seen::lineTooLarge : Seen::more;
        const auto trailer = text.substr(trailerStart_);
        switch (trailer_->look(trailer.substr(0, bound_))) {
            case HeadLines::Seen::whole:
                return Seen::whole;
            case HeadLines::Seen::folded:
                return Seen::folded;
            case HeadLines::Seen::broken:
                return Seen::broken;
            case HeadLines::Seen::more:
                break;
        }
        return trailer.size() >= bound_ ? Seen::trailerTooLarge : Seen::more;
    }

private:
    std::size_t bound_;
    std::size_t looked_ = 0;     // bytes of the line looked at
    std::size_t lineStart_ = 0;  // where the line's size begins
    std::optional<HeadLines> trailer_;
    std::size_t trailerStart_ = 0;
};

// Once a burst of this many connections is over, the memory they held goes
// back to the system.
constexpr std::size_t burstConnections = 64;
// After an answer, what the client still sends is read and dropped for this
// long (and up to this much), so that closing does not reset the connection
// before the client has read the answer.
constexpr auto dropTime = std::chrono::seconds(1);
constexpr std::size_t dropBytes = 16 * 1024 * 1024;

}  // namespace

struct HttpServer::Impl {
    struct Route {
        std::string method, pattern;
        Handler handler;
        Pool pool;
    };

    Impl(Limits l, Log lg)
        : limits(l),
          log(std::move(lg)),
          quick(l.workers, l.queued),
          slow(l.slowWorkers, l.slowQueued),
          stop(l.stopWorkers, l.stopQueued) {}

    const Route* find(const std::string& method, const std::string& path, std::string& segment) const;
    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket socket);
    void refuseConnection(tcp::socket& socket);
    void reserveSocketRecords();

    // Sessions use these to their end, which may come while io is destroyed:
    // they stand before it.
    const Limits limits;
    const Log log;
    std::vector<Route> routes;
    std::atomic<std::size_t> open{0};
    std::atomic<bool> burst{false};
    char scratch[16384];  // what is read to be dropped

    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer retry{io};
    std::string acceptError;  // the last failure logged; "" once an accept works again
    // Ended first: wait for handlers that still run, while io still takes
    // what they post. Three pools, so that requests that may block for long
    // (a channel start probing an input that never answers, a stop waiting
    // for recorders to close their segments) can hold every worker of their
    // pool and fill its queue while the other routes are served as on an
    // idle server.
    WorkersOnDemand quick;
    WorkersOnDemand slow;
    WorkersOnDemand stop;

    WorkersOnDemand& pool(HttpServer::Pool p) { return p == Pool::slow ? slow : p == Pool::stop ? stop : quick; }
    // The answer to a request that finds its pool's workers busy and its
    // queue full.
    std::string busy(HttpServer::Pool p) const {
        if (p == Pool::slow)
            return "every worker for requests that may take long is busy and " + std::to_string(limits.slowQueued) +
                   " such requests wait for one: try again";
        if (p == Pool::stop)
            return "every worker for stops is busy and " + std::to_string(limits.stopQueued) +
                   " stops wait for one: try again";
        return "every worker is busy and " + std::to_string(limits.queued) + " requests wait for one: try again";
    }
};

namespace {

std::string foldedIn(const std::string& part) {
    return "a line of the request's " + part + " begins with a blank (a field folded over lines)";
}

std::string cannotParse(const beast::error_code& why) { return "the request cannot be parsed: " + why.message(); }

// One connection: its request read under one deadline, handed to a worker,
// answered, and the connection closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
        if (++server_.open >= burstConnections) server_.burst = true;
        parser_.body_limit(server_.limits.maxBody);
        parser_.header_limit(static_cast<std::uint32_t>(server_.limits.maxHead));
        chunkLine_ = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
            lookAtChunkLine(size, extensions, ec);
        };
        parser_.on_chunk_header(chunkLine_);
    }
    ~Session() {
        if (--server_.open == 0 && server_.burst.exchange(false)) ::malloc_trim(0);
    }

    void start() {
        // One deadline for the whole head and body, whatever the number of
        // reads they take.
        deadline_ = std::chrono::steady_clock::now() + server_.limits.requestTime;
        stream_.expires_at(deadline_);
        readHead();
    }

private:
    // The head's bytes are gathered, and looked at as they come, before the
    // parser takes them whole. Only those within the bound of a head are
    // looked at, so that its answer does not depend on how much more a read
    // brought.
    void readHead() {
        const std::string_view text(static_cast<const char*>(buffer_.data().data()),
                                    std::min(buffer_.size(), server_.limits.maxHead));
        switch (head_.look(text)) {
            case HeadLines::Seen::folded:
                return refuse(400, foldedIn("head"));
            case HeadLines::Seen::broken:
                return failed(head_.why());
            case HeadLines::Seen::whole:
                return parseHead();
            case HeadLines::Seen::more:
                if (text.size() == server_.limits.maxHead) return failed(http::error::header_limit);
        }
        // The client ended its side within its head: the parser finds it cut
        // short.
        if (ended_) return buffer_.size() > 0 ? parseHead() : failed(http::error::end_of_stream);
        readSome(&Session::readHead);
    }

    // One read into the buffer, then next. The deadline is checked here as
    // well as by the stream's timer: a read that completes at once finds the
    // timer, whose handler waits behind it, still to come, so that a client
    // that never pauses would never be cut. The end of the client's stream
    // is taken once: a read after it would wait for an event that has come
    // already.
    void readSome(void (Session::*next)()) {
        stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                                [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (std::chrono::steady_clock::now() >= self->deadline_)
                                        return self->stream_.close();
                                    if (ec == net::error::eof)
                                        self->ended_ = true;
                                    else if (ec)
                                        return self->failed(ec);
                                    ((*self).*next)();
                                });
    }

    // The whole head, or what came of it before the client's end, is in the
    // buffer: the parser takes it without a read.
    void parseHead() {
        beast::error_code ec;
        buffer_.consume(parser_.put(buffer_.data(), ec));
        if (ec == http::error::need_more && ended_) parser_.put_eof(ec);
        onHead(ec);
    }

    void onHead(const beast::error_code& ec) {
        if (ec) return failed(ec);
        const auto& req = parser_.get();
        // An HTTP/1.1 request names its host, once.
        const auto hosts = req.count(http::field::host);
        if (hosts == 0 && req.version() == 11) return refuse(400, "an HTTP/1.1 request must have a Host field");
        if (hosts > 1) return refuse(400, "the request has more than one Host field");
        // The parser takes a coding it cannot decode as none; the body would
        // then be read as empty and the rest taken for another request.
        const auto codings = req.count(http::field::transfer_encoding);
        if (codings > 0 && !(codings == 1 && beast::iequals(req[http::field::transfer_encoding], "chunked")))
            return refuse(501, "the transfer coding '" + std::string(req[http::field::transfer_encoding]) +
                                   "' is not served: only chunked is");
        const std::string target(req.target());
        if (target.empty() || target.front() != '/') return refuse(400, "the request target must be a path");
        auto path = percentDecoded(target.substr(0, target.find('?')));
        if (!path) return refuse(400, "the request path has a broken %-escape");
        // The handler is given the head's fields alone: the parser adds a
        // chunked body's trailer to them, where a second Host, say, would
        // stand beside the one checked here.
        for (const auto& field : req)
            request_.headers.emplace_back(lowered(std::string(field.name_string())), std::string(field.value()));
        request_.method = std::string(req.method_string());
        request_.path = std::move(*path);
        route_ = server_.find(request_.method, request_.path, request_.segment);
        if (!route_) return refuse(404, "no route " + request_.method + " " + request_.path);
        // A client that waits for leave to send gets it once the body may
        // come (one too large by its length is refused above).
        if (!parser_.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code e, std::size_t) {
                if (e) return;
                self->readBody();
            });
            return;
        }
        readBody();
    }

    // The body is parsed here as it is read, by the same reads as the head,
    // so that the deadline and the client's end are taken as they are there,
    // and so that what the parser keeps unread of a chunked body is looked
    // at as it grows.
    void readBody() {
        parser_.eager(true);  // every chunk the buffer holds, in one go
        if (buffer_.size() > 0 && !parser_.is_done()) {
            beast::error_code ec;
            const std::size_t used = parser_.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (refused_) return answer(std::move(*refused_));
            if (ec && ec != http::error::need_more) return failed(ec);
            if (used > 0) unread_ = ChunkLines(server_.limits.maxHead);
        }
        if (parser_.is_done()) return dispatch();
        if (parser_.chunked()) {
            const std::string_view unread(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (auto refused = refusal(unread_.look(unread))) return answer(std::move(*refused));
        }
        if (ended_) {
            beast::error_code ec;
            parser_.put_eof(ec);
            return failed(ec ? ec : http::error::partial_message);
        }
        readSome(&Session::readBody);
    }

    void failed(const beast::error_code& ec) {
        // Not whole within the deadline: the stream has closed the
        // connection. Or the client left before sending a byte.
        if (ec == beast::error::timeout || ec == http::error::end_of_stream) return;
        if (ec == http::error::partial_message) return refuse(400, "the request ended before it was whole");
        if (ec == http::error::header_limit)
            return refuse(431, "the request's head is larger than " + sizeText(server_.limits.maxHead));
        if (ec == http::error::body_limit)
            return refuse(413, "the request body is larger than " + sizeText(server_.limits.maxBody));
        if (ec == http::error::bad_version && wellFormedVersion())
            return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
        if (ec.category() == http::make_error_code(http::error::bad_method).category())
            return refuse(400, cannotParse(ec));
        // A reset or another failure of the connection: nobody to answer.
    }

    // Whether the request line, refused for its version, ends in a version
    // of the form HTTP/<digit>.<digit> (one the parser does not serve) rather
    // than in something else.
    bool wellFormedVersion() const {
        const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const auto end = text.find("\r\n");
        if (end == std::string_view::npos || end < 9) return false;
        const auto version = text.substr(end - 9, 9);
        return version.substr(0, 6) == " HTTP/" && std::isdigit(static_cast<unsigned char>(version[6])) &&
               version[7] == '.' && std::isdigit(static_cast<unsigned char>(version[8]));
    }

    void dispatch() {
        stream_.expires_never();
        request_.body = std::move(parser_.get().body());
        auto executor = stream_.get_executor();
        bool taken = server_.pool(route_->pool).offer([self = shared_from_this(), executor]() mutable {
            HttpResponse response;
            try {
                self->route_->handler(self->request_, response);
            } catch (...) {
                response = {500, errorBody(platform::currentError())};
            }
            net::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
                self->answer(std::move(response));
            });
        });
        if (!taken) answer({503, errorBody(server_.busy(route_->pool))});
    }

    // A chunk's line, whole, given as its extensions, which end it. After
    // the last one the parser holds the trailer whole, up to the empty line,
    // and takes its fields next. Both may have come in one read: they are
    // judged here as they are while they come, so that a line or a trailer
    // past the bound is refused, and so is a field folded in the trailer
    // (which the parser would join into one value).
    void lookAtChunkLine(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
        const auto* begin = static_cast<const char*>(buffer_.data().data());
        const auto* end = begin + buffer_.size();
        const auto* line = extensions.data();
        const auto* lineEnd = line + extensions.size() + 2;  // after its CRLF
        if (line < begin || lineEnd > end) return;
        while (line > begin && hexDigit(line[-1]) >= 0) --line;  // back over the chunk's size
        ChunkLines lines(server_.limits.maxHead);
        refused_ =
            refusal(lines.look(std::string_view(line, static_cast<std::size_t>((size == 0 ? end : lineEnd) - line))));
        if (refused_) ec = http::error::bad_chunk;
    }

    // The answer to a chunk's line or a trailer that the server does not
    // take; none when it takes what it has seen of them.
    std::optional<HttpResponse> refusal(ChunkLines::Seen seen) const {
        const auto bound = sizeText(server_.limits.maxHead);
        switch (seen) {
            case ChunkLines::Seen::folded:
                return HttpResponse{400, errorBody(foldedIn("trailer"))};
            case ChunkLines::Seen::broken:
                return HttpResponse{400, errorBody(cannotParse(http::error::bad_line_ending))};
            case ChunkLines::Seen::lineTooLarge:
                return HttpResponse{413, errorBody("a chunk's line in the request body is larger than " + bound)};
            case ChunkLines::Seen::trailerTooLarge:
                return HttpResponse{431, errorBody("the request's trailer is larger than " + bound)};
            default:
                return std::nullopt;
        }
    }

    // A request the server answers by itself before it was read whole.
    void refuse(int status, const std::string& message) { answer({status, errorBody(message)}); }

    void answer(HttpResponse response) {
        if (response.status < 100 || response.status > 599)
            response = {500, errorBody("the handler gave no status: " + std::to_string(response.status))};
        response_.version(11);
        response_.result(static_cast<unsigned>(response.status));
        response_.set(http::field::content_type, "application/json");
        response_.keep_alive(false);
        response_.body() = std::move(response.body);
        response_.prepare_payload();
        stream_.expires_after(server_.limits.writeTime);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // A client that has ended its side has nothing more to drop.
            if (self->ended_) return;
            self->stream_.expires_after(dropTime);
            self->dropRest();
        });
    }

    // Reads and drops what the client still sends, until it closes, the
    // drop time is over or enough was dropped; the connection then closes
    // with the session.
    void dropRest() {
        stream_.async_read_some(net::buffer(server_.scratch),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->dropped_ += n;
                                    if (!ec && self->dropped_ < dropBytes) self->dropRest();
                                });
    }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // Called by the parser at each chunk's line, for as long as it lives.
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkLine_;
    http::request_parser<http::string_body> parser_;
    http::response<http::empty_body> continue_{http::status::continue_, 11};
    http::response<http::string_body> response_;
    const HttpServer::Impl::Route* route_ = nullptr;
    HttpRequest request_;
    HeadLines head_{true};
    ChunkLines unread_{server_.limits.maxHead};  // what the parser of a chunked body has not taken yet
    std::optional<HttpResponse> refused_;        // a chunk's line or a trailer refused while the parser took it
    std::chrono::steady_clock::time_point deadline_;
    bool ended_ = false;  // the client has ended its side
    std::size_t dropped_ = 0;
};

}  // namespace

const HttpServer::Impl::Route* HttpServer::Impl::find(const std::string& method, const std::string& path,
                                                      std::string& segment) const {
    for (const auto& r : routes) {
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

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors or memory for a moment, or anything else: the
        // waiting connections stay queued and accepting goes on shortly.
        // One line per kind of failure, not one per try.
        if (ec.message() != acceptError) {
            acceptError = ec.message();
            if (log) log("cannot accept a connection (" + acceptError + "); accepting again");
        }
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](const beast::error_code& e) {
            if (!e) accept();
        });
        return;
    }
    acceptError.clear();
    // Whatever becomes of this connection, the next one is accepted.
    try {
        closeOnExec(socket.native_handle());
        if (open >= limits.connections)
            refuseConnection(socket);
        else
            std::make_shared<Session>(*this, std::move(socket))->start();
    } catch (...) {
        if (log) log("a connection was dropped: " + platform::currentError());
    }
    accept();
}

// Past the bound on open connections: 503 at once, without waiting for the
// client, and the connection closed. The answer is small enough for the
// empty send buffer of a new connection.
void HttpServer::Impl::refuseConnection(tcp::socket& socket) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    http::response<http::string_body> res{http::status::service_unavailable, 11};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = errorBody(std::to_string(limits.connections) + " connections are open: try again");
    res.prepare_payload();
    http::write(socket, res, ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // What the client sent already is dropped, so that the close does not
    // reset the connection under the answer.
    while (socket.read_some(net::buffer(scratch), ignored) > 0) {
    }
    socket.close(ignored);
}

// Asio keeps the record it makes for each socket it watches, for reuse, for
// the life of its I/O context. Made during a burst of connections, these
// records would lie scattered among the sessions' memory and, once the
// sessions are gone, keep its pages from going back to the system (2000
// connections left 5.7 MB behind). Made here, as many as there may be
// connections, they lie together, and the pages of a burst are given back
// (0.9 MB left, for 0.7 MB more before any connection).
void HttpServer::Impl::reserveSocketRecords() {
    std::vector<tcp::socket> sockets;
    sockets.reserve(limits.connections + 1);
    beast::error_code ignored;
    for (std::size_t i = 0; i <= limits.connections; ++i) {
        sockets.emplace_back(io);
        sockets.back().open(tcp::v4(), ignored);
        if (ignored) break;
    }
}

HttpServer::HttpServer(Limits limits, Log log) : impl_(std::make_unique<Impl>(limits, std::move(log))) {
    impl_->reserveSocketRecords();
}

HttpServer::~HttpServer() {
    stop();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

void HttpServer::route(std::string method, std::string pattern, Handler handler, Pool pool) {
    impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler), pool});
}

void HttpServer::listen(const std::string& address, int port) {
    const std::string where = address + ":" + std::to_string(port);
    beast::error_code ec;
    auto ip = net::ip::make_address_v4(address, ec);
    if (ec || port < 0 || port > 65535)
        throw platform::Error("control module cannot listen on " + where + ": no such address or port");
    auto& acceptor = impl_->acceptor;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) closeOnExec(acceptor.native_handle());
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        throw platform::Error("control module cannot listen on " + where + ": " + ec.message());
    }
}

int HttpServer::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::serve() {
    impl_->accept();
    for (;;) {
        try {
            impl_->io.run();
            return;
        } catch (...) {
            // No handler of the server throws; should one, the server goes on.
            if (impl_->log) impl_->log("the I/O loop went on after: " + platform::currentError());
        }
    }
}

void HttpServer::stop() { impl_->io.stop(); }

}  // namespace pelk::vum::dak::api
