#include "pelk/vum/dak/ffprobe/ffprobe.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/files.hpp"
#include "platform/guard.hpp"
#include "platform/identifiers.hpp"
#include "platform/process.hpp"

namespace pelk::vum::dak::ffprobe {

using platform::Error;
using platform::InputNode;
using platform::textForm;
using platform::textOf;

namespace {

// The prober's bound as the `timeout` program takes it.
std::string secondsText(std::chrono::seconds limit) { return std::to_string(limit.count()); }
// After the bound FFmpeg gets SIGTERM, which lets it end cleanly and write the
// filter's summary; a child that still runs after this grace is killed.
constexpr auto interlaceGrace = std::chrono::seconds(5);

// The piece of text after the first occurrence of marker, up to its second
// occurrence (or the end); none when marker does not occur.
std::optional<std::string> secondPiece(const std::string& text, const std::string& marker) {
    auto pos = text.find(marker);
    if (pos == std::string::npos) return std::nullopt;
    auto start = pos + marker.size();
    auto next = text.find(marker, start);
    return text.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// text up to the first occurrence of marker (all of it when there is none).
std::string cutAt(const std::string& text, const std::string& marker) { return text.substr(0, text.find(marker)); }

// The bytes of text that form valid UTF-8; the others are dropped.
std::string validUtf8(const std::string& bytes) {
    std::string out;
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + k]);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

// The lines of a text file (platform::splitLines), its bytes first made valid
// UTF-8. Throws when the file cannot be opened or read.
std::vector<std::string> readLines(const std::string& path, bool keepBreaks) {
    return platform::splitLines(validUtf8(platform::readTextFile(path)), keepBreaks);
}

// One pass over a report: every line goes through rule, and a line that does
// not fit it gives nothing.
template <class Rule>
void readPass(const std::string& path, Rule&& rule) {
    for (const auto& line : readLines(path, true)) {
        try {
            rule(line);
        } catch (...) {
        }
    }
}

std::optional<long long> programNumber(const std::string& line) {
    auto piece = secondPiece(line, "Program");
    if (!piece) return std::nullopt;
    std::string rest = piece->empty() ? *piece : piece->substr(0, piece->size() - 1);
    return platform::integerOf(Json(rest));
}

std::optional<std::string> serviceName(const std::string& line) {
    auto piece = secondPiece(line, "service_name    :");
    if (!piece) return std::nullopt;
    return piece->size() < 2 ? std::string() : piece->substr(1, piece->size() - 2);
}

struct StreamLine {
    std::string id, type, codec;
};

std::optional<StreamLine> streamLine(const std::string& line) {
    auto text = secondPiece(line, "Stream #0:");
    if (!text) return std::nullopt;
    auto typePiece = secondPiece(*text, ": ");
    if (!typePiece) return std::nullopt;
    std::string type = cutAt(*typePiece, ":");
    auto codecPiece = secondPiece(*text, type + ": ");
    if (!codecPiece) return std::nullopt;
    return StreamLine{cutAt(*text, ":"), type, cutAt(*codecPiece, " ")};
}

// A list of entries in the log's text form: [(1, 'Service01'), …].
std::string entriesForm(const Json& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + platform::tupleForm(list[i]);
    return out + "]";
}

std::string fifoText() {
    return textForm(platform::locked([] { return sharedState::state().fifoSize; }));
}

Json defaultAddress() {
    return platform::locked([] { return sharedState::state().localAddr; });
}

// miface of the first input, when present and not null; else fallback.
Json interfaceOf(const Json& settings, const Json& fallback) {
    Json addr = platform::orFallback(
        Json(), [&] { return platform::at(platform::at(platform::at(settings, "in"), 0), "miface"); });
    return addr.is_null() ? fallback : addr;
}

// Runs a prober to its end with its standard output (and, for the text
// report, its standard error) in a report file. A run that cannot start or
// whose report cannot be created is passed over.
void runToReport(const std::vector<std::string>& args, const std::string& report, bool withErrors) {
    try {
        // The report holds the input URL with its secrets.
        platform::createPrivateFile(report);
        platform::StartOptions options;
        options.args = args;
        options.out = platform::Redirect::file(report, false);
        options.errToOut = withErrors;
        platform::ChildProcess::start(options)->wait();
    } catch (...) {
    }
}

void removeFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The two runs of one probe: the JSON report first, then the text report.
void runProbes(const std::string& target, const std::vector<std::string>& textWords, const std::string& fileName,
               const std::string& fileText, std::chrono::seconds proberLimit) {
    runToReport({"timeout", secondsText(proberLimit), "ffprobe", "-v", "quiet", "-print_format", "json", "-show_format",
                 "-show_streams", target},
                "probes/" + fileName, false);
    std::vector<std::string> text{"timeout", secondsText(proberLimit), "ffprobe"};
    text.insert(text.end(), textWords.begin(), textWords.end());
    runToReport(text, "probes/" + fileText, true);
}

// The input URL with the FIFO options of the schemes that take them; a local
// file is opened by its name, which must stay as it is.
std::string withFifo(const std::string& uri) {
    if (platform::isLocalMedia(uri)) return uri;
    return platform::appendQuery(uri, "overrun_nonfatal=1&fifo_size=" + fifoText());
}

InputNode nodeOf(std::string url, bool realTime) {
    InputNode node{std::move(url), {}};
    if (realTime) node.inputOptions.emplace_back("re", std::nullopt);
    node.inputOptions.emplace_back("dn", std::nullopt);
    return node;
}

void checkUdpForm(const std::string& uri) {
    auto rest = secondPiece(uri, "//");
    if (!rest || rest->find(':') == std::string::npos)
        throw Error("udp input " + platform::redactUrl(uri) + " names no group and port");
}

}  // namespace

ProbeResult generateProbe(const Record& configFile, const Json& fileName, const Json& localAddr, Logger& logger,
                          Channels& channels, std::chrono::seconds proberLimit) {
    const Json config = platform::snapshot(configFile);
    // The uid and the report name become file names under "probes".
    platform::checkIdentifier(platform::at(config, "uid"), "uid");
    platform::checkIdentifier(fileName, "probe report name");
    const std::string jsonName = fileName.get<std::string>();
    const std::string fileText = cutAt(jsonName, ".") + ".txt";
    const std::string uid = config["uid"].get<std::string>();
    ProbeResult result = std::string();

    Json addr = interfaceOf(config, localAddr);
    logger.debug("Miface: " + textForm(addr));
    const Json inputs = platform::at(config, "in");
    const Json uriValue = platform::at(platform::at(inputs, 0), "uri");
    logger.debug("Gerando Probe: URL = " + platform::redactUrl(textForm(uriValue)));

    auto discoverPrograms = [&] {
        platform::guard(logger, "ERRO: Discover Programs IDs",
                        [&] { discoverProgramsIDs(uid, "probes/" + fileText, logger, channels); });
    };
    auto discoverStreams = [&] {
        platform::guard(logger, "ERRO: Discover Streams IDs",
                        [&] { discoverStreamsIDs(uid, "probes/" + fileText, logger, channels); });
    };
    auto logCall = [&](const std::string& words) {
        logger.debug("Chamando FFprobe: ffprobe " + words + " > probes/" + fileText + " 2>&1");
    };
    // Reports of an earlier start must never be read as this probe's.
    auto removeOldReports = [&] {
        removeFile("probes/" + jsonName);
        removeFile("probes/" + fileText);
    };

    if (inputs.size() <= 1) {
        const std::string uri = textOf(uriValue);
        const std::string scheme = platform::schemeOf(uri);
        if (scheme == "udp") {
            if (addr.is_string() && addr.get<std::string>().empty()) return std::monostate();
            removeOldReports();
            platform::guard(logger, "ERRO: Probe UDP", [&] {
                checkUdpForm(uri);
                const std::string address = textOf(addr);
                const std::string target = platform::appendQuery(uri, "localaddr=" + address);
                result = nodeOf(platform::appendQuery(target, "overrun_nonfatal=1&fifo_size=" + fifoText()), true);
                logCall(platform::redactUrl(target));
                runProbes(target, {target}, jsonName, fileText, proberLimit);
            });
            discoverPrograms();
            discoverStreams();
        } else if (scheme == "srt") {
            const std::string target = platform::appendQuery(uri, "mode=listener");
            result = nodeOf(target, true);
            removeOldReports();
            platform::guard(logger, "ERRO: Probe SRT", [&] {
                logCall(platform::redactUrl(target));
                runProbes(target, {target}, jsonName, fileText, proberLimit);
            });
            discoverPrograms();
            discoverStreams();
        } else if (scheme == "rtsp") {
            removeOldReports();
            platform::guard(logger, "ERRO: Probe RTSP", [&] {
                result = nodeOf(withFifo(uri), false);
                logCall("-rtsp_transport tcp " + platform::redactUrl(uri));
                runProbes(uri, {"-rtsp_transport", "tcp", uri}, jsonName, fileText, proberLimit);
            });
            discoverStreams();
        } else {
            removeOldReports();
            platform::guard(logger, "ERRO: Probe Outros", [&] {
                result = nodeOf(withFifo(uri), true);
                logCall(platform::redactUrl(uri));
                runProbes(uri, {uri}, jsonName, fileText, proberLimit);
            });
            discoverStreams();
        }
    }

    logger.debug("Input Stream: ");
    logger.debug(platform::logText(result));
    return result;
}

Json discoverProgramsIDs(const std::string& configUid, const std::string& fileName, Logger& logger,
                         Channels& channels) {
    logger.debug("Discover Programs IDs: UID = " + configUid);
    std::vector<long long> programID;
    std::vector<std::string> serviceNames;
    platform::guard(logger, "ERRO: Read Files", [&] {
        readPass(fileName, [&](const std::string& line) {
            if (auto n = programNumber(line)) programID.push_back(*n);
        });
        readPass(fileName, [&](const std::string& line) {
            if (auto name = serviceName(line)) serviceNames.push_back(*name);
        });
    });
    Json listPrograms = Json::array();
    for (std::size_t i = 0; i < programID.size(); ++i) {
        if (i >= serviceNames.size())
            throw Error("list index out of range: program " + std::to_string(programID[i]) + " has no service name");
        listPrograms.push_back(Json::array({programID[i], serviceNames[i]}));
    }
    logger.debug("Programs: ");
    logger.debug(entriesForm(listPrograms));
    try {
        auto entry = channels.at(configUid);
        platform::locked([&] { entry->listPrograms = listPrograms; });
    } catch (...) {
    }
    return listPrograms;
}

Json discoverStreamsIDs(const std::string& configUid, const std::string& fileName, Logger& logger, Channels& channels) {
    logger.debug("Discover Streams IDs: UID = " + configUid);
    std::size_t numPrograms = 0;
    std::vector<StreamLine> streams;
    platform::guard(logger, "ERRO: Read Files", [&] {
        readPass(fileName, [&](const std::string& line) {
            if (programNumber(line)) ++numPrograms;
        });
        readPass(fileName, [&](const std::string& line) {
            if (auto s = streamLine(line)) streams.push_back(*s);
        });
    });
    logger.debug("Número de Streams: " + std::to_string(streams.size()));
    logger.debug("Número de Programs: " + std::to_string(numPrograms));
    Json listStreams = Json::array();
    for (const auto& s : streams) listStreams.push_back(Json::array({s.id, s.type, s.codec}));
    logger.debug("Streams: ");
    logger.debug(entriesForm(listStreams));
    try {
        auto entry = channels.at(configUid);
        platform::locked([&] { entry->listStreams = listStreams; });
    } catch (...) {
    }
    return listStreams;
}

namespace {

bool isOneOf(const Json& value, std::initializer_list<int> usual) {
    if (!value.is_number()) return false;
    for (int u : usual)
        if (value.get<double>() == u) return true;
    return false;
}

bool isZero(const Json& value) { return value.is_number() && value.get<double>() == 0; }

}  // namespace

Json checkResolution(const Json& channelUid, Logger& logger) {
    std::string result = "regular";
    logger.debug("Check Resolution: UID = " + platform::escapeControls(textForm(channelUid)));
    // The uid names the report that is read: a text that could leave the
    // probes folder is refused; any other uid that names no report is one
    // more failure of the check below.
    if (channelUid.is_string()) platform::checkIdentifier(channelUid, "uid");
    platform::guard(logger, "ERRO: Check Resolution.", [&] {
        std::ifstream file("probes/ffprobe" + channelUid.get<std::string>() + ".json");
        if (!file) throw Error("no probe report for " + channelUid.get<std::string>());
        const Json report = Json::parse(file);
        const Json streams = platform::at(report, "streams");
        if (!streams.is_array()) throw Error("streams is no list");
        for (const auto& stream : streams) {
            if (!platform::wordEquals(platform::at(stream, "codec_type"), "video")) continue;
            Json width = platform::at(stream, "coded_width");
            Json height;
            // Some decoders (MPEG-2) leave the coded size at 0x0; the picture
            // size is then the stream's own.
            if (isZero(width) && stream.contains("coded_height") && isZero(stream["coded_height"]) &&
                stream.contains("width") && stream.contains("height")) {
                width = stream["width"];
                height = stream["height"];
            }
            if (isOneOf(width, {1920, 1280, 640})) continue;
            if (height.is_null()) height = platform::at(stream, "coded_height");
            if (isOneOf(height, {1080, 720, 360})) continue;
            result = "nonRegular";
            logger.debug("Width: " + textForm(width));
            logger.debug("Height: " + textForm(height));
        }
    });
    return result;
}

Json checkMode(const Record& stream, Logger& logger, Channels& channels, std::chrono::seconds proberLimit) {
    const Json config = platform::snapshot(stream);
    const std::string url = textOf(platform::at(platform::at(platform::at(config, "in"), 0), "uri"));
    logger.debug("Check Mode: url = " + platform::redactUrl(url));
    auto piece = secondPiece(url, ".");
    if (!piece) throw Error("the input URL " + platform::redactUrl(url) + " holds no '.'");
    // The piece is shown as it stands in the redacted URL, so that no secret
    // between two points reaches the log.
    logger.debug(secondPiece(platform::redactUrl(url), ".").value_or(""));
    const std::string addr = textOf(interfaceOf(config, defaultAddress()));
    logger.debug("addr = " + addr);
    if (textOf(platform::at(config, "packetizer")).rfind("lor", 0) == 0) {
        logger.debug("Mode: onlyDVR");
        return "onlyDVR";
    }
    int audioonly = 1, packetizing = 0, loop = *piece == "mp4" ? 1 : 0;

    Json streamList = Json::array();
    {
        // Every check shares the one scratch report and the one scratch entry.
        static std::mutex quickProbe;
        std::lock_guard<std::mutex> hold(quickProbe);
        platform::guard(logger, "ERRO: Generate Probes", [&] {
            const std::string scheme = platform::schemeOf(url);
            std::vector<std::string> words;
            std::string target = url;
            if (scheme == "udp") {
                target = platform::appendQuery(url, "localaddr=" + addr);
            } else if (scheme == "srt") {
                target = platform::appendQuery(url, "mode=listener");
            } else if (scheme == "rtsp") {
                words = {"-rtsp_transport", "tcp"};
            }
            logger.debug(std::string(words.empty() ? "Chamando ffprobe: ffprobe "
                                                   : "Chamando ffprobe: ffprobe -rtsp_transport tcp ") +
                         platform::redactUrl(target) + " > probes/probe.txt 2>&1");
            platform::createPrivateFile("probes/probe.txt");
            platform::StartOptions options;
            options.args = {"timeout", secondsText(proberLimit), "ffprobe"};
            options.args.insert(options.args.end(), words.begin(), words.end());
            options.args.push_back(target);
            options.out = platform::Redirect::file("probes/probe.txt", false);
            options.errToOut = true;
            platform::ChildProcess::start(options)->wait();
            streamList = discoverStreamsIDs("testeUID", "probes/probe.txt", logger, channels);
            logger.debug(entriesForm(streamList));
        });
    }

    for (const auto& entry : streamList)
        if (entry.size() > 1 && platform::wordEquals(entry[1], "Video")) audioonly = 0;
    // Outputs are read by index; a record or a text has a length too, but no
    // output at an index, so each of its reads fails and is passed over.
    const Json pipes = platform::at(config, "pipes");
    if (!pipes.is_array() && !pipes.is_object() && !pipes.is_string())
        throw Error("pipes has no length: " + textForm(pipes));
    for (std::size_t i = 0; pipes.is_array() && i < pipes.size(); ++i) {
        try {
            const Json vcodec = platform::at(platform::at(pipes[i], "encode"), "vcodec");
            if (vcodec.is_null() || platform::wordEquals(vcodec, "passthru")) packetizing = 1;
        } catch (...) {
        }
    }

    std::string mode = "transcoding";
    if (audioonly == 1 && loop == 0)
        mode = "audioonly";
    else if (packetizing == 1 && loop == 0)
        mode = "packetizing";
    else if (loop == 1)
        mode = "looping";
    logger.debug("Mode: " + mode);
    return mode;
}

namespace {

struct Counts {
    long long single = 0, multi = 0;
};

// The count between label and the next label (the rest when next is empty).
long long countOf(const std::string& frameText, const std::string& label, const std::string& next) {
    auto piece = secondPiece(frameText, label);
    if (!piece) throw Error("no " + label + " in the idet summary");
    return platform::integerOf(Json(next.empty() ? *piece : cutAt(*piece, next)));
}

// Waits for the analysis child within the bound; past it FFmpeg is asked to
// end (it then still writes its summary), and killed after a grace.
void waitBounded(platform::ChildProcess& child, std::chrono::seconds limit) {
    if (child.waitFor(limit)) return;
    child.signal(SIGTERM);
    if (child.waitFor(interlaceGrace)) return;
    child.kill();
    child.wait();
}

}  // namespace

Json checkInterlace(const Record& configFile, Logger& logger, std::chrono::seconds limit) {
    const Json config = platform::snapshot(configFile);
    const Json first = platform::at(platform::at(config, "in"), 0);
    const std::string url = textOf(platform::at(first, "uri"));
    const Json addr = interfaceOf(config, defaultAddress());
    const std::string scheme = platform::schemeOf(url);
    std::string input = url;
    std::vector<std::string> inputWords;
    if (scheme == "udp") {
        input = platform::appendQuery(url, "localaddr=" + textOf(addr));
    } else if (scheme == "rtsp") {
        inputWords = {"-rtsp_transport", "tcp"};
    }
    // The uid names the report that FFmpeg writes.
    platform::checkIdentifier(platform::at(config, "uid"), "uid");
    const std::string uid = config["uid"].get<std::string>();
    const std::string report = "probes/interlace_" + uid + ".log";

    // The transport option is an input option: it stands right before "-i".
    std::vector<std::string> args{"ffmpeg",    "-filter:v", "idet", "-frames:v", "500", "-an",
                                  "-loglevel", "quiet",     "-f",   "rawvideo",  "-y",  "/dev/null"};
    args.insert(args.end(), inputWords.begin(), inputWords.end());
    args.push_back("-i");
    args.push_back(input);
    logger.debug("Chamando filter Interlace: FFREPORT=file=" + report + ":level=32 " + platform::redactArgs(args));

    // A report left by an earlier check must not be read as this one's; the
    // new one, which FFmpeg writes into the file it finds, holds the input
    // URL with its secrets.
    try {
        platform::createPrivateFile(report);
    } catch (...) {
        removeFile(report);
    }
    platform::StartOptions options;
    options.args = args;
    options.env = {{"FFREPORT", "file=" + report + ":level=32"}};
    auto child = platform::ChildProcess::start(options);
    waitBounded(*child, limit);

    Counts tff, bff, progressive, undetermined;
    platform::guard(logger, "ERRO: Open file interlace", [&] {
        const auto lines = readLines(report, false);
        if (lines.size() < 2) throw Error("the interlace report holds no summary");
        auto single = secondPiece(lines[lines.size() - 2], "Single frame detection: ");
        auto multi = secondPiece(lines[lines.size() - 1], "Multi frame detection: ");
        if (!single || !multi) throw Error("the interlace report ends without the idet summary");
        tff.single = countOf(*single, "TFF:", "BFF:");
        tff.multi = countOf(*multi, "TFF:", "BFF:");
        bff.single = countOf(*single, "BFF:", "Progressive:");
        bff.multi = countOf(*multi, "BFF:", "Progressive:");
        progressive.single = countOf(*single, "Progressive:", "Undetermined:");
        progressive.multi = countOf(*multi, "Progressive:", "Undetermined:");
        undetermined.single = countOf(*single, "Undetermined:", "");
        undetermined.multi = countOf(*multi, "Undetermined:", "");
    });
    int isInterlaced = 0;
    platform::guard(logger, "ERRO: Calculate interlace", [&] {
        if (tff.single + bff.single >= progressive.single || tff.multi + bff.multi >= progressive.multi)
            isInterlaced = 1;
    });
    logger.debug("UID: " + uid + " Interlacado: " + std::to_string(isInterlaced));
    return isInterlaced;
}

}  // namespace pelk::vum::dak::ffprobe
