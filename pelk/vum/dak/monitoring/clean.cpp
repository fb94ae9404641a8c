#include <algorithm>
#include <filesystem>

#include "pelk/vum/dak/monitoring/monitoring.hpp"

namespace pelk::vum::dak::monitoring {

namespace fs = std::filesystem;

std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> closedSegmentNames(const std::string& outputFolder) {
    auto names = entryNames(outputFolder);
    // Segments are named by their start time: the last name is the segment
    // its recorder may still be writing.
    std::sort(names.begin(), names.end());
    if (!names.empty()) names.pop_back();
    return names;
}

void cleanDVRFiles(Logger& logger, const SentSegments& sent) {
    const std::string root = rootDir;
    for (const auto& channel : entryNames(root)) {
        logger.debug("Removendo arquivos do canal: " + channel);
        const std::string channelFolder = root + channel;
        for (const auto& output : entryNames(channelFolder)) {
            const std::string outputFolder = channelFolder + "/" + output;
            for (const auto& name : closedSegmentNames(outputFolder)) {
                const std::string file = outputFolder + "/" + name;
                if (fs::is_directory(fs::symlink_status(file))) throw platform::Error("not a segment: " + file);
                // Only what the upload of this pass has on its target whole,
                // and unchanged since: anything else may be the only copy.
                auto it = sent.find(file);
                if (it == sent.end()) continue;
                std::error_code ec;
                auto size = fs::file_size(file, ec);
                if (ec || size != it->second) continue;
                fs::remove(file);
            }
        }
    }
}

}  // namespace pelk::vum::dak::monitoring
