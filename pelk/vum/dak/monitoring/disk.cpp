#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "pelk/vum/dak/monitoring/monitoring.hpp"
#include "platform/guard.hpp"

namespace pelk::vum::dak::monitoring {

namespace fs = std::filesystem;
using platform::Json;

namespace {

constexpr std::uintmax_t gigabyte = 1000000000;

// Bytes of the regular files at any depth below folder. Links are not
// followed, and a folder that cannot be read counts nothing; a file that
// vanishes before its size is read fails the measurement.
std::uintmax_t treeBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statError;
        auto status = it->symlink_status(statError);
        if (statError) continue;
        if (fs::is_directory(status))
            total += treeBytes(it->path());
        else if (fs::is_regular_file(status))
            total += fs::file_size(it->path());
    }
    return total;
}

long long dvrUsageGigabytes() {
    std::error_code ec;
    if (!fs::is_directory(rootDir, ec)) return 0;
    return static_cast<long long>(treeBytes(rootDir) / gigabyte);
}

// A number from the settings, which may be of any numeric kind (a truth
// value counts as 0 or 1); a value of another kind cannot be compared with a
// whole number. Long double holds every 64-bit integer exactly.
long double numberOf(const Json& value, const char* what) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return static_cast<long double>(value.get<long long>());
    if (value.is_number_unsigned()) return static_cast<long double>(value.get<unsigned long long>());
    if (value.is_number_float()) return value.get<double>();
    throw platform::Error(std::string(what) + " that is no number: " + platform::textForm(value));
}

// False, 0 and 0.0 equal false.
bool equalsFalse(const Json& value) {
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() == 0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() == 0;
    if (value.is_number_float()) return value.get<double>() == 0.0;
    return false;
}

// The upload modes: a text split at every comma, blanks and empty pieces
// kept; a list as it is.
Json modesOf(const Json& typeExterno) {
    if (typeExterno.is_array()) return typeExterno;
    const std::string text = platform::textOf(typeExterno);
    Json modes = Json::array();
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        modes.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return modes;
}

// A wait of 0 or more seconds; one the clock cannot hold fails.
void waitSeconds(const Json& seconds) {
    long double s = numberOf(seconds, "a wait");
    if (!std::isfinite(s) || s < 0 || s > 9e9)
        throw platform::Error("a wait of " + platform::textForm(seconds) + " seconds");
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(s)));
}

}  // namespace

std::function<std::uintmax_t()>& freeSpaceOfRoot() {
    static std::function<std::uintmax_t()> measure = [] { return fs::space("/").available; };
    return measure;
}

void monitoringDiskPass(Logger& logger) {
    auto& state = sharedState::state();
    long long DVRUsage = 0;
    long long diskFree = 0;
    platform::guard(logger, "ERRO: não conseguiu calcular uso de disco.", [&] {
        DVRUsage = dvrUsageGigabytes();
        diskFree = static_cast<long long>(freeSpaceOfRoot()() / gigabyte);
        logger.debug("Uso de disco (DVR): " + std::to_string(DVRUsage) + " Gb");
        logger.debug("Espaco livre: " + std::to_string(diskFree) + " Gb");
    });

    // Both comparisons are strict; the second limit is read only when the
    // first comparison fails, the backup flag only when one holds.
    bool limitPassed = diskFree < numberOf(platform::locked([&] { return state.diskFreeLimit; }), "a disk limit") ||
                       DVRUsage > numberOf(platform::locked([&] { return state.diskUsageDVR; }), "a disk limit");
    if (!limitPassed || !platform::equalsTrue(platform::locked([&] { return state.backupExterno; }))) return;

    for (const auto& item : modesOf(platform::locked([&] { return state.typeExterno; }))) {
        const std::string mode = platform::textOf(item);
        logger.debug("Entrando no modo de upload: " + mode);
        SentSegments sent;
        int uploaded = uploadDVRFiles(logger, mode, sent);
        Json backupLocal = platform::locked([&] { return state.backupLocal; });
        if (uploaded == 0 && equalsFalse(backupLocal))
            cleanDVRFiles(logger, sent);
        else if (uploaded == 0 && platform::equalsTrue(backupLocal))
            logger.debug("Arquivos mantidos na máquina local.");
        else
            logger.debug("ERRO: não conseguiu fazer upload dos arquivos.");
    }
}

void monitoringDisk(Logger& logger) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (;;) {
        monitoringDiskPass(logger);
        waitSeconds(platform::locked([] { return sharedState::state().timeSleepDVR; }));
    }
}

}  // namespace pelk::vum::dak::monitoring
