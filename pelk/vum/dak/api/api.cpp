#include "pelk/vum/dak/api/api.hpp"

#include <httplib.h>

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

// A request that cannot be served as sent.
struct BadRequest : platform::Error {
    using platform::Error::Error;
};

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

Json bodyOf(const httplib::Request& req) {
    if (req.body.empty()) return Json::object();
    try {
        Json body = Json::parse(req.body);
        if (!body.is_object()) throw BadRequest("the request body must be a JSON object");
        return body;
    } catch (const Json::parse_error& e) {
        throw BadRequest(std::string("the request body is no JSON: ") + e.what());
    }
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
httplib::Server::Handler route(F&& handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
        try {
            reply(res, 200, handler(req));
        } catch (const BadRequest& e) {
            reply(res, 400, {{"error", e.what()}});
        } catch (const platform::InvalidIdentifier& e) {
            reply(res, 400, {{"error", e.what()}});
        } catch (const platform::NotBuilt& e) {
            reply(res, 501, {{"error", e.what()}});
        } catch (...) {
            reply(res, 500, {{"error", platform::currentError()}});
        }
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

}  // namespace

void startFlask(Logger& logger, Channels& channels) {
    httplib::Server server;
    Logger* log = &logger;
    Channels* chans = &channels;

    server.Post("/channels/start", route([=](const httplib::Request& req) {
                    Json body = bodyOf(req);
                    auto settings = settingsOf(body);
                    Json uid = platform::at(settings, "uid");
                    Json statusProc = body.contains("statusProc") ? body["statusProc"] : Json(nullptr);
                    transcoder::initFlow(settings, uid, statusProc, field(body, "numberOfPipes"),
                                         field(body, "typeRun"), *log, *chans);
                    return Json{{"uid", uid}, {"started", true}};
                }));
    server.Get("/channels", route([=](const httplib::Request&) { return Json(chans->keys()); }));
    server.Get(R"(/channels/([^/]+))", route([=](const httplib::Request& req) -> Json {
                   auto entry = chans->find(req.matches[1]);
                   if (!entry) throw BadRequest("no channel '" + std::string(req.matches[1]) + "'");
                   return entryJson(entry);
               }));
    server.Get("/ffmpeg/pids", route([=](const httplib::Request&) {
                   return Json{{"pids", transcoder::callpidof("pids/ffmpeg", *log)}};
               }));
    server.Post("/pipes/list", route([=](const httplib::Request&) {
                    childControl::listPipesPIDS(*log);
                    return Json{{"listed", true}};
                }));
    server.Post("/pipes/stop", route([=](const httplib::Request& req) {
                    Json pids = field(bodyOf(req), "pids");
                    if (!pids.is_array()) throw BadRequest("'pids' must be a list");
                    childControl::ffmpegStopPid(pids, *log);
                    return Json{{"stopped", pids}};
                }));
    server.Post("/pipes/stopall", route([=](const httplib::Request&) {
                    childControl::ffmpegStopAll(*log);
                    return Json{{"stopped", "all"}};
                }));
    server.Post("/check/mode", route([=](const httplib::Request& req) {
                    return Json{{"mode", ffprobe::checkMode(settingsOf(bodyOf(req)), *log, *chans)}};
                }));
    server.Post("/check/resolution", route([=](const httplib::Request& req) {
                    return Json{{"resolution", ffprobe::checkResolution(field(bodyOf(req), "uid"), *log)}};
                }));
    server.Post("/check/interlace", route([=](const httplib::Request& req) {
                    return Json{{"interlace", ffprobe::checkInterlace(settingsOf(bodyOf(req)), *log)}};
                }));
    server.Get("/capabilities", route([](const httplib::Request&) {
                   platform::RecordLock lock(platform::recordMutex());
                   return Json{{"codecs", sharedState::state().codecs}, {"devices", sharedState::state().devices}};
               }));

    int port = static_cast<int>(platform::integerOf(sharedState::state().flaskPort));
    // A channel start blocks its request for up to a minute of probing.
    server.set_read_timeout(120, 0);
    server.set_write_timeout(120, 0);
    if (!server.listen("127.0.0.1", port))
        throw platform::Error("control module cannot listen on 127.0.0.1:" + std::to_string(port));
}

}  // namespace pelk::vum::dak::api

extern "C" __attribute__((visibility("default"))) void pelk_vum_dak_api__startFlask(
    pelk::vum::dak::platform::Logger& logger, pelk::vum::dak::sharedState::Channels& channels) {
    pelk::vum::dak::api::startFlask(logger, channels);
}
