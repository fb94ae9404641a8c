// Stands in for ffmpeg where the real one cannot run the command (GPU
// encoders, GPU filters): records what it was started with, then runs until
// it is signalled, as a publishing child would.
//
// FAKE_FFMPEG_DIR  folder that receives one "<pid>.json" per start:
//                  {"pid": …, "program": argv[0], "argv": [argv[1] …],
//                   "fds": {"0": "pipe:[…]", "1": "/dev/null", …}}
//                  (every open descriptor and what it points at);
//                  without it nothing is recorded.
// FAKE_FFMPEG_EXIT exit at once with this status after recording.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
    nlohmann::ordered_json record;
    record["pid"] = static_cast<long long>(getpid());
    record["program"] = argv[0];
    record["argv"] = nlohmann::ordered_json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);

    // The descriptors first, before this program opens anything of its own.
    nlohmann::ordered_json fds = nlohmann::ordered_json::object();
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd == own) continue;
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            fds[e->d_name] = n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
        }
        closedir(d);
    }
    record["fds"] = fds;

    if (const char* dir = std::getenv("FAKE_FFMPEG_DIR")) {
        std::string path = std::string(dir) + "/" + std::to_string(getpid()) + ".json";
        std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp);
            out << record.dump() << "\n";
        }
        std::rename(tmp.c_str(), path.c_str());
    }
    if (const char* code = std::getenv("FAKE_FFMPEG_EXIT")) return std::atoi(code);
    for (;;) pause();
}
