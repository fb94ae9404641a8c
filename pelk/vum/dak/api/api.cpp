#include "pelk/vum/dak/api/api.hpp"

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "pelk/vum/dak/api/httpServer.hpp"
#include "pelk/vum/dak/childControl/childControl.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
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
// to a minute for an input that never answers), and mostly waits meanwhile:
// these run on workers of their own, which the other routes never wait for.
// Enough of them that a whole set of channels started at once (100 and more,
// after a restart) begins at once, not in waves that each cost a start's
// wait; workers are started on demand and cost little while they wait.
constexpr std::size_t slowWorkers = 128;
// A stop waits for DVR recorders to close their segments (up to their
// grace): stops run on workers of their own too, beside the others, so that
// neither the quick routes nor the starts wait for them.
constexpr std::size_t stopWorkers = 32;
constexpr std::size_t quickWorkers = 16;
// Complete requests that wait for a worker while every one of their pool is
// busy; past them a request is answered 503 at once. When no input answers,
// the last start of a full slow queue waits two rounds of probes and is
// answered in the third.
constexpr std::size_t slowQueued = 256;
constexpr std::size_t stopQueued = 256;
constexpr std::size_t quickQueued = 256;
// A client gets this long to send its whole request, head and body.
constexpr std::chrono::seconds requestTime{10};
// Open connections at most, and at most half the descriptors the process may
// have: the rest stay for the children, their pipes and the monitors.
constexpr std::size_t maxConnections = 4096;

// A request that cannot be served as sent.
struct BadRequest : platform::Error {
    using platform::Error::Error;
};
struct TooLarge : platform::Error {
    using platform::Error::Error;
};
struct NotFound : platform::Error {
    using platform::Error::Error;
};

// A start that failed once it was under way: its error, and the channel's
// children as a start's answer names them, those that this start left
// running among them.
struct FailedStart : platform::Error {
    FailedStart(const std::string& error, Json answer) : platform::Error(error), answer(std::move(answer)) {}
    Json answer;
};

void reply(HttpResponse& res, int status, const Json& body) {
    res.status = status;
    // A path or a body may hold bytes that are no UTF-8, and an error message
    // may quote them: they are shown replaced and never fail the answer.
    res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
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

// The body as sent; the server has read it whole and within its bound.
std::string bodyText(const HttpRequest& req) {
    // These routes take JSON, not a form split into parts.
    if (::strncasecmp(req.header("content-type").c_str(), "multipart/form-data", 19) == 0)
        throw BadRequest("the request body must be a JSON object, not a form");
    return req.body;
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
void answer(HttpResponse& res, F&& produce) {
    try {
        reply(res, 200, produce());
    } catch (const BadRequest& e) {
        reply(res, 400, {{"error", e.what()}});
    } catch (const TooLarge& e) {
        reply(res, 413, {{"error", e.what()}});
    } catch (const NotFound& e) {
        reply(res, 404, {{"error", e.what()}});
    } catch (const platform::InvalidIdentifier& e) {
        reply(res, 400, {{"error", e.what()}});
    } catch (const FailedStart& e) {
        reply(res, 500, e.answer);
    } catch (...) {
        reply(res, 500, {{"error", platform::currentError()}});
    }
}

// A route that reads nothing but its path.
template <class F>
HttpServer::Handler getRoute(F handler) {
    return [handler](const HttpRequest& req, HttpResponse& res) { answer(res, [&] { return handler(req); }); };
}

// A route with a JSON body (or none).
template <class F>
HttpServer::Handler postRoute(F handler) {
    return [handler](const HttpRequest& req, HttpResponse& res) {
        answer(res, [&] { return handler(req, bodyOf(bodyText(req))); });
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
std::string noChildReason(const platform::Record& settings, const Json& uid, const Json& typeRun) {
    if (!transcoder::srsWasRunning() && !transcoder::srsCheckFailure().empty())
        return "the media server could not be checked (" + transcoder::srsCheckFailure() +
               "): the channel was not started";
    if (!transcoder::srsWasRunning())
        return "the media server was not running: it has been started instead of the channel; start the channel "
               "again";
    if (platform::wordEquals(typeRun, "onlyDVR")) {
        auto recorded = platform::orFallback(std::vector<std::string>{}, [&] {
            std::vector<std::string> names;
            for (const auto& output : platform::at(settings, "pipes"))
                if (output.is_object() && output.contains("dvr") && platform::equalsTrue(output["dvr"]))
                    names.push_back(platform::textOf(output["name"]));
            return names;
        });
        if (recorded.empty()) return "no output of the channel has dvr true";
        if (std::all_of(recorded.begin(), recorded.end(),
                        [&](const std::string& name) { return dvr::liveRecorderOf(uid, name) != nullptr; }))
            return "every recorded output of the channel is recorded already: no second recorder was started";
    }
    for (const char* known : {"transcoding", "packetizing", "audioonly", "videoonly", "looping", "onlyDVR"})
        if (platform::wordEquals(typeRun, known)) return "no child could be started: the service log tells why";
    return "the run type " + platform::itemForm(typeRun) + " starts no child";
}

// Whether the channel lists more children now than before.
bool added(const Children& before, const Children& now) {
    return now.pidList.size() > before.pidList.size() || now.dvrPids.size() > before.dvrPids.size();
}

// What a start did: the channel's children, and whether it added any.
Json startAnswer(const Channels& channels, const platform::Record& settings, const Json& uid, const Json& typeRun,
                 const Children& before) {
    Children now = childrenOf(channels, uid);
    bool started = added(before, now);
    Json out = {{"uid", uid}, {"started", started}, {"pidList", now.pidList}, {"dvrPids", now.dvrPids}};
    if (!started) out["reason"] = noChildReason(settings, uid, typeRun);
    return out;
}

// The start of the request's channel; refusals are the caller's to mend.
Json startRequest(const Json& body, Logger& logger, Channels& channels) {
    auto settings = settingsOf(body);
    Json uid = field(*settings, "uid");
    Json statusProc = body.contains("statusProc") ? body["statusProc"] : Json(nullptr);
    Json typeRun = field(body, "typeRun");
    Json numberOfPipes = field(body, "numberOfPipes");
    Children before = childrenOf(channels, uid);
    // The window of the start's hand-overs lasts until the answer is made: a
    // stop that meets one before then ends what it started.
    dvr::Handovers handovers;
    try {
        transcoder::initFlow(settings, uid, statusProc, numberOfPipes, typeRun, logger, channels);
    } catch (const transcoder::RefusedStart& e) {
        throw BadRequest(e.what());
    } catch (const platform::InvalidIdentifier&) {
        throw;
    } catch (...) {
        const std::string error = platform::currentError();
        Children now = childrenOf(channels, uid);
        throw FailedStart(error, {{"error", error},
                                  {"uid", uid},
                                  {"started", added(before, now)},
                                  {"pidList", now.pidList},
                                  {"dvrPids", now.dvrPids}});
    }
    return startAnswer(channels, settings, uid, typeRun, before);
}

// The process's soft descriptor limit is raised to its hard one (a unit's
// default soft limit of 1024 is less than the connections alone may take);
// the bound on connections leaves half of what it may have to the rest.
std::size_t connectionBound() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(std::min<rlim_t>(maxConnections, limit.rlim_cur / 2));
}

}  // namespace

void startFlask(Logger& logger, Channels& channels) {
    Logger* log = &logger;
    Channels* chans = &channels;
    HttpServer server({.maxBody = maxBodyBytes,
                       .requestTime = requestTime,
                       .workers = quickWorkers,
                       .queued = quickQueued,
                       .connections = connectionBound(),
                       .slowWorkers = slowWorkers,
                       .slowQueued = slowQueued,
                       .stopWorkers = stopWorkers,
                       .stopQueued = stopQueued},
                      [log](const std::string& message) { log->debug("ERRO: control module: " + message); });

    server.route("POST", "/channels/start",
                 postRoute([=](const HttpRequest&, const Json& body) { return startRequest(body, *log, *chans); }),
                 HttpServer::Pool::slow);
    server.route("GET", "/channels", getRoute([=](const HttpRequest&) { return Json(chans->keys()); }));
    server.route("GET", "/channels/*", getRoute([=](const HttpRequest& req) -> Json {
                     auto entry = chans->find(req.segment);
                     if (!entry) throw NotFound("no channel '" + req.segment + "'");
                     return entryJson(entry);
                 }));
    server.route("GET", "/ffmpeg/pids", getRoute([=](const HttpRequest&) {
                     return Json{{"pids", transcoder::callpidof("pids/ffmpeg", *log)}};
                 }));
    server.route("POST", "/pipes/list", postRoute([=](const HttpRequest&, const Json&) {
                     return Json{{"listed", true}, {"pipes", childControl::listedPipes(*log)}};
                 }));
    server.route("POST", "/pipes/stop", postRoute([=](const HttpRequest&, const Json& body) {
                     Json pids = field(body, "pids");
                     if (!pids.is_array()) throw BadRequest("'pids' must be a list");
                     // Every id goes to the stop, which logs each and passes over
                     // those that name no child; each is answered once.
                     Json stopped = childControl::ffmpegStopPid(pids, *log);
                     std::set<std::string> answered;
                     for (const auto& id : stopped) answered.insert(platform::textForm(id));
                     Json notFound = Json::array();
                     for (const auto& id : pids)
                         if (answered.insert(platform::textForm(id)).second) notFound.push_back(id);
                     return Json{{"stopped", stopped}, {"notFound", notFound}};
                 }),
                 HttpServer::Pool::stop);
    server.route("POST", "/pipes/stopall", postRoute([=](const HttpRequest&, const Json&) {
                     childControl::ffmpegStopAll(*log);
                     return Json{{"stopped", "all"}};
                 }),
                 HttpServer::Pool::stop);
    server.route("POST", "/check/mode", postRoute([=](const HttpRequest&, const Json& body) {
                     return Json{{"mode", ffprobe::checkMode(settingsOf(body), *log, *chans)}};
                 }),
                 HttpServer::Pool::slow);
    server.route("POST", "/check/resolution", postRoute([=](const HttpRequest&, const Json& body) {
                     return Json{{"resolution", ffprobe::checkResolution(field(body, "uid"), *log)}};
                 }),
                 HttpServer::Pool::slow);
    server.route("POST", "/check/interlace", postRoute([=](const HttpRequest&, const Json& body) {
                     return Json{{"interlace", ffprobe::checkInterlace(settingsOf(body), *log)}};
                 }),
                 HttpServer::Pool::slow);
    server.route("GET", "/capabilities", getRoute([](const HttpRequest&) {
                     platform::RecordLock lock(platform::recordMutex());
                     return Json{{"codecs", sharedState::state().codecs}, {"devices", sharedState::state().devices}};
                 }));

    int port = static_cast<int>(platform::integerOf(sharedState::state().flaskPort));
    // Port 0 would be any free port, where no client looks.
    if (port == 0) throw platform::Error("control module cannot listen on 127.0.0.1:0: no such port");
    server.listen("127.0.0.1", port);
    server.serve();
}

}  // namespace pelk::vum::dak::api

extern "C" __attribute__((visibility("default"))) void pelk_vum_dak_api__startFlask(
    pelk::vum::dak::platform::Logger& logger, pelk::vum::dak::sharedState::Channels& channels) {
    pelk::vum::dak::api::startFlask(logger, channels);
}
