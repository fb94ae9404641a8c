#include "pelk/vum/dak/api/api.hpp"

#include <httplib.h>
#include <malloc.h>
#include <strings.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "pelk/vum/dak/childControl/childControl.hpp"
#include "pelk/vum/dak/ffprobe/ffprobe.hpp"
#include "pelk/vum/dak/transcoder/transcoder.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"

namespace pelk::vum::dak::api {

using platform::Json;
using platform::Logger;
using sharedState::Channels;

namespace {

// What one request may ask of the server: a body of at most 1 MiB, nested at
// most 64 levels deep (the parsed value is copied and walked recursively).
constexpr std::size_t maxBodyBytes = 1024 * 1024;
constexpr int maxNesting = 64;
// A channel start or a check holds its worker for as long as it probes (up
// to a minute for an input that never answers); with this many workers the
// read routes still find a free one beside dozens of such requests.
constexpr std::size_t workerCount = 64;
// Each read of a request and each write of an answer gets this long, so that
// a client that stalls holds a worker for seconds, not minutes.
constexpr time_t ioSeconds = 5;

// Up to workerCount workers, each started when a connection finds none free
// and ending when no connection waits. Workers kept for ever would each keep
// their stack pages and their allocator cache for the life of the service,
// however rarely a burst of requests needed that many.
class WorkersOnDemand : public httplib::TaskQueue {
public:
    explicit WorkersOnDemand(std::size_t limit) : limit_(limit) {}

    void enqueue(std::function<void()> job) override {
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

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return workers_ == 0; });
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

// A request that cannot be served as sent.
struct BadRequest : platform::Error {
    using platform::Error::Error;
};
struct TooLarge : platform::Error {
    using platform::Error::Error;
};

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // A path or a body may hold bytes that are no UTF-8, and an error message
    // may quote them: they are shown replaced and never fail the answer.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Counts the nesting of a JSON text without building anything, so that a
// deep text is refused before any value is made or copied.
class NestingBound : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

    bool tooDeep = false;
    std::string error;

private:
    bool enter() {
        tooDeep = ++depth_ > maxNesting;
        return !tooDeep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// The request's JSON object; an absent body is an empty object, for the
// routes that need none.
Json bodyOf(const std::string& text) {
    if (text.empty()) return Json::object();
    NestingBound bound;
    if (!Json::sax_parse(text, &bound)) {
        if (bound.tooDeep)
            throw BadRequest("the request body nests deeper than " + std::to_string(maxNesting) + " levels");
        throw BadRequest("the request body is no JSON: " + bound.error);
    }
    Json body = Json::parse(text);
    if (!body.is_object()) throw BadRequest("the request body must be a JSON object");
    return body;
}

// The body as sent. In HTTP/1.1 a request with neither a Content-Length nor
// chunked transfer coding has no body: it is answered at once, not after
// waiting for the client to close.
std::string bodyText(const httplib::Request& req, const httplib::Response& res, const httplib::ContentReader& reader) {
    const bool chunked = ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
    if (!req.has_header("Content-Length") && !chunked) return {};
    // The server would split a form into parts; these routes take JSON.
    if (req.is_multipart_form_data()) throw BadRequest("the request body must be a JSON object, not a form");
    std::string body;
    bool over = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
        over = body.size() + length > maxBodyBytes;
        if (!over) body.append(data, length);
        return !over;
    });
    // A Content-Length above the bound is refused by the server itself (413).
    if (over || res.status == 413) throw TooLarge("the request body is larger than 1 MiB");
    if (!complete) throw BadRequest("the request body could not be read");
    return body;
}

Json field(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end()) throw BadRequest(std::string("missing field '") + name + "'");
    return *it;
}

platform::Record settingsOf(const Json& body) {
    Json settings = field(body, "settings");
    if (!settings.is_object()) throw BadRequest("'settings' must be a JSON object");
    return platform::makeRecord(std::move(settings));
}

// Every route answers JSON; a failure is a 4xx/5xx reply, never the end of
// the server's thread.
template <class F>
void answer(httplib::Response& res, F&& produce) {
    try {
        reply(res, 200, produce());
    } catch (const BadRequest& e) {
        reply(res, 400, {{"error", e.what()}});
    } catch (const TooLarge& e) {
        reply(res, 413, {{"error", e.what()}});
    } catch (const platform::InvalidIdentifier& e) {
        reply(res, 400, {{"error", e.what()}});
    } catch (const platform::NotBuilt& e) {
        reply(res, 501, {{"error", e.what()}});
    } catch (...) {
        reply(res, 500, {{"error", platform::currentError()}});
    }
}

// A route that reads nothing but its path.
template <class F>
httplib::Server::Handler getRoute(F handler) {
    return
        [handler](const httplib::Request& req, httplib::Response& res) { answer(res, [&] { return handler(req); }); };
}

// A route with a JSON body (or none).
template <class F>
httplib::Server::HandlerWithContentReader postRoute(F handler) {
    return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        answer(res, [&] { return handler(req, bodyOf(bodyText(req, res, reader))); });
    };
}

Json entryJson(const sharedState::Entry& e) {
    platform::RecordLock lock(platform::recordMutex());
    Json out = Json::object();
    out["pidList"] = e->pidList;
    out["listPrograms"] = e->listPrograms;
    out["listStreams"] = e->listStreams;
    out["settings"] = *e->settings;
    out["typeRun"] = e->typeRun;
    out["dvrPids"] = e->dvrPids;
    return out;
}

// The children a channel's entry lists, so that a start can tell which ones
// it added.
struct Children {
    Json pidList = Json::array();
    Json dvrPids = Json::array();
};

Children childrenOf(const Channels& channels, const Json& uid) {
    if (!uid.is_string()) return {};
    auto entry = channels.find(uid.get<std::string>());
    if (!entry) return {};
    return platform::locked([&] { return Children{entry->pidList, entry->dvrPids}; });
}

// Why a start that went through started no child.
std::string noChildReason(const platform::Record& settings, const Json& typeRun) {
    if (!transcoder::srsWasRunning())
        return "the media server was not running: it has been started instead of the channel; start the channel "
               "again";
    if (platform::wordEquals(typeRun, "onlyDVR")) {
        bool recorded = platform::orFallback(false, [&] {
            for (const auto& output : platform::at(settings, "pipes"))
                if (output.is_object() && output.contains("dvr") && platform::equalsTrue(output["dvr"])) return true;
            return false;
        });
        if (!recorded) return "no output of the channel has dvr true";
    }
    for (const char* known : {"transcoding", "packetizing", "audioonly", "videoonly", "looping", "onlyDVR"})
        if (platform::wordEquals(typeRun, known)) return "no child could be started: the service log tells why";
    return "the run type " + platform::itemForm(typeRun) + " starts no child";
}

// What a start did: the channel's children, and whether it added any.
Json startAnswer(const Channels& channels, const platform::Record& settings, const Json& uid, const Json& typeRun,
                 const Children& before) {
    Children now = childrenOf(channels, uid);
    bool started = now.pidList.size() > before.pidList.size() || now.dvrPids.size() > before.dvrPids.size();
    Json out = {{"uid", uid}, {"started", started}, {"pidList", now.pidList}, {"dvrPids", now.dvrPids}};
    if (!started) out["reason"] = noChildReason(settings, typeRun);
    return out;
}

// Every error the server answers by itself (no such route, a request it
// cannot parse, a body too large) is JSON as well.
httplib::Server::HandlerResponse errorAnswer(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string error;
    if (res.status == 404)
        error = "no route " + req.method + " " + req.path;
    else if (res.status == 413)
        error = "the request body is larger than 1 MiB";
    else
        error = "the request cannot be served (HTTP " + std::to_string(res.status) + ")";
    reply(res, res.status, {{"error", error}});
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void startFlask(Logger& logger, Channels& channels) {
    httplib::Server server;
    Logger* log = &logger;
    Channels* chans = &channels;

    server.Post("/channels/start", postRoute([=](const httplib::Request&, const Json& body) {
                    auto settings = settingsOf(body);
                    Json uid = field(*settings, "uid");
                    Json statusProc = body.contains("statusProc") ? body["statusProc"] : Json(nullptr);
                    Json typeRun = field(body, "typeRun");
                    Children before = childrenOf(*chans, uid);
                    transcoder::initFlow(settings, uid, statusProc, field(body, "numberOfPipes"), typeRun, *log,
                                         *chans);
                    return startAnswer(*chans, settings, uid, typeRun, before);
                }));
    server.Get("/channels", getRoute([=](const httplib::Request&) { return Json(chans->keys()); }));
    server.Get(R"(/channels/([^/]+))", getRoute([=](const httplib::Request& req) -> Json {
                   auto entry = chans->find(req.matches[1]);
                   if (!entry) throw BadRequest("no channel '" + std::string(req.matches[1]) + "'");
                   return entryJson(entry);
               }));
    server.Get("/ffmpeg/pids", getRoute([=](const httplib::Request&) {
                   return Json{{"pids", transcoder::callpidof("pids/ffmpeg", *log)}};
               }));
    server.Post("/pipes/list", postRoute([=](const httplib::Request&, const Json&) {
                    childControl::listPipesPIDS(*log);
                    return Json{{"listed", true}};
                }));
    server.Post("/pipes/stop", postRoute([=](const httplib::Request&, const Json& body) {
                    Json pids = field(body, "pids");
                    if (!pids.is_array()) throw BadRequest("'pids' must be a list");
                    childControl::ffmpegStopPid(pids, *log);
                    return Json{{"stopped", pids}};
                }));
    server.Post("/pipes/stopall", postRoute([=](const httplib::Request&, const Json&) {
                    childControl::ffmpegStopAll(*log);
                    return Json{{"stopped", "all"}};
                }));
    server.Post("/check/mode", postRoute([=](const httplib::Request&, const Json& body) {
                    return Json{{"mode", ffprobe::checkMode(settingsOf(body), *log, *chans)}};
                }));
    server.Post("/check/resolution", postRoute([=](const httplib::Request&, const Json& body) {
                    return Json{{"resolution", ffprobe::checkResolution(field(body, "uid"), *log)}};
                }));
    server.Post("/check/interlace", postRoute([=](const httplib::Request&, const Json& body) {
                    return Json{{"interlace", ffprobe::checkInterlace(settingsOf(body), *log)}};
                }));
    server.Get("/capabilities", getRoute([](const httplib::Request&) {
                   platform::RecordLock lock(platform::recordMutex());
                   return Json{{"codecs", sharedState::state().codecs}, {"devices", sharedState::state().devices}};
               }));

    server.set_error_handler(httplib::Server::HandlerWithResponse(errorAnswer));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (...) {
            what = platform::currentError();
        }
        reply(res, 500, {{"error", what}});
    });
    server.new_task_queue = [] { return new WorkersOnDemand(workerCount); };
    server.set_read_timeout(ioSeconds, 0);
    server.set_write_timeout(ioSeconds, 0);
    server.set_payload_max_length(maxBodyBytes);

    int listening = -1;
    server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    int port = static_cast<int>(platform::integerOf(sharedState::state().flaskPort));
    if (!server.bind_to_port("127.0.0.1", port))
        throw platform::Error("control module cannot listen on 127.0.0.1:" + std::to_string(port));
    // The library queues only a handful of connections; a burst of requests
    // (many channel starts at once) waits in a server-sized queue instead of
    // being dropped.
    ::listen(listening, SOMAXCONN);
    if (!server.listen_after_bind())
        throw platform::Error("control module stopped serving on 127.0.0.1:" + std::to_string(port));
}

}  // namespace pelk::vum::dak::api

extern "C" __attribute__((visibility("default"))) void pelk_vum_dak_api__startFlask(
    pelk::vum::dak::platform::Logger& logger, pelk::vum::dak::sharedState::Channels& channels) {
    pelk::vum::dak::api::startFlask(logger, channels);
}
