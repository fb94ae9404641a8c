// GPU command lines run with the real ffmpeg where no GPU is: each line must
// fail only at the GPU device, the GPU-only scaler or the loading of the
// NVIDIA libraries, never while FFmpeg parses options, values, stream
// specifiers or filter graphs.
//
// FFmpeg opens the GPU early, so a line as built says little about what
// follows the device. Each line therefore also runs in forms that this FFmpeg
// can take further, each failing one step later:
//   - the CUDA scaler for the NPP one: the filter graph parses, and the
//     decoder meets the device;
//   - the CUVID decoder without the hardware device: the decoder's own options
//     are set, and it fails loading the NVIDIA decoding library;
//   - decoding and filtering on the CPU: everything up to the NVENC encoder
//     runs, the encoder's options are set, and it fails loading the driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoderun_fixture.hpp"

namespace vumdak::test {

using Words = std::vector<std::string>;

// What FFmpeg says when it refuses an option, a value, a stream specifier, a
// filter graph or an output.
inline const Words parseErrors = {"Unrecognized option",
                                  "Invalid stream specifier",
                                  "matches no streams",
                                  "not found.",
                                  "Error parsing",
                                  "Unable to parse",
                                  "Unknown encoder",
                                  "Unknown decoder",
                                  "Invalid filter",
                                  "Error setting option",
                                  "Error setting up codec context options",
                                  "requires experimental",
                                  "Invalid input file index",
                                  "Not overwriting"};

inline bool holdsAny(const std::string& text, const Words& words) {
    for (const auto& w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

enum class GpuForm { AsBuilt, CudaScaler, DecoderWithoutDevice, CpuDecoding };
inline const std::vector<GpuForm> allGpuForms = {GpuForm::AsBuilt, GpuForm::CudaScaler, GpuForm::DecoderWithoutDevice,
                                                 GpuForm::CpuDecoding};

inline const char* formName(GpuForm form) {
    switch (form) {
        case GpuForm::AsBuilt:
            return "as built";
        case GpuForm::CudaScaler:
            return "scale_cuda";
        case GpuForm::DecoderWithoutDevice:
            return "decoder without device";
        case GpuForm::CpuDecoding:
            return "CPU decoding";
    }
    return "";
}

// What a line in that form may fail at.
inline Words expectedFailures(GpuForm form) {
    const Words device = {"Cannot load libcuda", "No device available", "Device creation failed",
                          "Device setup failed"};
    switch (form) {
        case GpuForm::AsBuilt:
            return concat(device, {"No such filter: 'scale_npp'"});
        case GpuForm::CudaScaler:
            return device;
        case GpuForm::DecoderWithoutDevice:
            return {"Cannot load libnvcuvid", "Failed loading nvcuvid"};
        case GpuForm::CpuDecoding:
            return {"Cannot load libcuda.so.1"};
    }
    return {};
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The line in a form: the input side (the arguments before "-i") loses the
// hardware device and, for CPU decoding, the decoder and its options; the
// GPU filters become the ones this FFmpeg has.
inline Args inForm(const Args& line, GpuForm form) {
    if (form == GpuForm::AsBuilt) return line;
    Args out;
    bool input = true;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const std::string& a = line[k];
        if (a == "-i") input = false;
        if (input && k + 1 < line.size()) {
            const bool device = a == "-hwaccel" || a == "-hwaccel_device";
            const bool decoder = a == "-vcodec" || a == "-deint";
            if ((device && form != GpuForm::CudaScaler) || (decoder && form == GpuForm::CpuDecoding)) {
                ++k;
                continue;
            }
        }
        std::string arg = a;
        if (form == GpuForm::CpuDecoding) {
            replaceAll(arg, "scale_npp", "scale");
            replaceAll(arg, "yadif_cuda", "yadif");
        } else {
            replaceAll(arg, "scale_npp", "scale_cuda");
        }
        out.push_back(arg);
    }
    return out;
}

// How long a real ffmpeg child may take to get as far as a test waits for
// (bind its listener, fail at the GPU): it starts on a loaded machine.
inline constexpr std::chrono::seconds childBound{90};

// Whether the local UDP port is bound (an SRT listener is up).
inline bool udpPortBound(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20) return true;
    return false;
}

// The clip sent again and again as a live input, pids and program kept.
inline Args senderArgs(const std::string& clip, const std::string& target, int seconds) {
    return {"/usr/bin/ffmpeg",       "-re", "-stream_loop", "-1", "-i",     clip,  "-t",
            std::to_string(seconds), "-c",  "copy",         "-f", "mpegts", target};
}

inline std::shared_ptr<pelk::vum::dak::platform::ChildProcess> startQuietly(const Args& args) {
    namespace platform = pelk::vum::dak::platform;
    return platform::ChildProcess::start(
        {args, {}, {}, platform::Redirect::null(), platform::Redirect::null(), platform::Redirect::null()});
}

// Lines run side by side with the real ffmpeg (a live input takes seconds to
// probe), each with its standard error in a file of dir. Published outputs
// become files of their own, and an SRT listener gets a port of its own and
// a sender of the clip once it is up.
class RealRuns {
public:
    RealRuns(std::string dir, std::string clip) : dir_(std::move(dir)), clip_(std::move(clip)) {}
    ~RealRuns() {
        for (auto& r : runs_)
            if (!r.child->collected()) r.child->kill();
        for (auto& s : senders_) s->kill();
    }

    // Runs line; it must fail at one of failures and at none of forbidden.
    void start(const std::string& what, Args line, Words failures, Words forbidden = parseErrors) {
        namespace platform = pelk::vum::dak::platform;
        const std::size_t n = runs_.size();
        line[0] = "/usr/bin/ffmpeg";
        int srtPort = 0;
        for (std::size_t k = 1; k < line.size(); ++k) {
            std::string& a = line[k];
            if (a.rfind("rtmp://", 0) == 0 || (a.size() > 4 && a.compare(a.size() - 4, 4, ".flv") == 0))
                a = dir_ + "/out" + std::to_string(n) + "_" + std::to_string(k) + ".flv";
            if (a.rfind("srt://", 0) == 0) {
                srtPort = 9100 + static_cast<int>(n);
                const auto query = a.find('?');
                a = "srt://127.0.0.1:" + std::to_string(srtPort) + (query == std::string::npos ? "" : a.substr(query));
            }
        }
        const std::string errFile = dir_ + "/err" + std::to_string(n);
        auto child = platform::ChildProcess::start({line,
                                                    {},
                                                    {},
                                                    platform::Redirect::null(),
                                                    platform::Redirect::null(),
                                                    platform::Redirect::file(errFile, false)});
        runs_.push_back({what, std::move(failures), std::move(forbidden), errFile, child});
        if (srtPort) {
            EXPECT_TRUE(waitFor(childBound, [&] { return udpPortBound(srtPort); })) << what << ": no SRT listener";
            // Sent for as long as the listener may take to read it.
            const int seconds = static_cast<int>(childBound.count());
            senders_.push_back(startQuietly(
                senderArgs(clip_, "srt://127.0.0.1:" + std::to_string(srtPort) + "?mode=caller", seconds)));
        }
    }

    // A line in each of the forms.
    void startForms(const std::string& what, const Args& line, const std::vector<GpuForm>& forms = allGpuForms) {
        for (GpuForm form : forms) {
            // Past the line as built, every filter it names exists here.
            Words forbidden = parseErrors;
            if (form != GpuForm::AsBuilt) forbidden.push_back("No such filter");
            start(what + " (" + formName(form) + ")", inForm(line, form), expectedFailures(form), forbidden);
        }
    }

    // Every line has ended, at one of its failures and at no parse error.
    void check() {
        for (auto& r : runs_) {
            if (!r.child->waitFor(childBound)) {
                ADD_FAILURE() << r.what << ": still running after " << childBound.count() << " s";
                r.child->kill();
            }
            const std::string err = readFile(r.errFile);
            EXPECT_FALSE(holdsAny(err, r.forbidden)) << r.what << ": " << err;
            EXPECT_TRUE(holdsAny(err, r.failures)) << r.what << ": " << err;
        }
    }

private:
    struct Run {
        std::string what;
        Words failures, forbidden;
        std::string errFile;
        std::shared_ptr<pelk::vum::dak::platform::ChildProcess> child;
    };
    std::string dir_, clip_;
    std::vector<Run> runs_;
    std::vector<std::shared_ptr<pelk::vum::dak::platform::ChildProcess>> senders_;
};

}  // namespace vumdak::test
