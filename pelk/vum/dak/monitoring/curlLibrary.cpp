#include "pelk/vum/dak/monitoring/curlLibrary.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/record.hpp"

namespace pelk::vum::dak::monitoring {

namespace {

// The soname of libcurl's ABI, the same for every libcurl 7 and 8.
constexpr const char* soname = "libcurl.so.4";

// The oldest libcurl that has every option the uploads set: the protocol
// list by name (CURLOPT_PROTOCOLS_STR) came last, in 7.85.0.
constexpr unsigned leastVersion = 0x075500;
constexpr const char* leastVersionText = "7.85.0";

CurlLibrary load() {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw platform::Error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
    }
    auto symbol = [&](const char* name) {
        void* found = ::dlsym(handle, name);
        if (!found) throw platform::Error(std::string(soname) + " has no " + name);
        return found;
    };
    // The version first: an old library may lack operations, and its
    // number says more than the first one missing.
    auto versionInfo = reinterpret_cast<decltype(&::curl_version_info)>(symbol("curl_version_info"));
    const curl_version_info_data* info = versionInfo(CURLVERSION_NOW);
    if (!info || info->version_num < leastVersion)
        throw platform::Error(std::string(soname) + " is libcurl " + (info && info->version ? info->version : "?") +
                              "; the uploads need " + leastVersionText + " or later");
    CurlLibrary lib{};
#define VUMDAK_CURL(member) lib.member = reinterpret_cast<decltype(lib.member)>(symbol("curl_" #member))
    VUMDAK_CURL(easy_init);
    VUMDAK_CURL(easy_cleanup);
    VUMDAK_CURL(easy_reset);
    VUMDAK_CURL(easy_setopt);
    VUMDAK_CURL(easy_perform);
    VUMDAK_CURL(easy_getinfo);
    VUMDAK_CURL(easy_strerror);
    VUMDAK_CURL(easy_escape);
    VUMDAK_CURL(free);
    VUMDAK_CURL(slist_append);
    VUMDAK_CURL(slist_free_all);
    VUMDAK_CURL(url);
    VUMDAK_CURL(url_cleanup);
    VUMDAK_CURL(url_set);
#undef VUMDAK_CURL
    auto globalInit = reinterpret_cast<decltype(&::curl_global_init)>(symbol("curl_global_init"));
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw platform::Error(std::string(soname) + " cannot start");
    // Stays loaded, a refused one too: the TLS libraries below it do not
    // take an unload well.
    return lib;
}

}  // namespace

CurlLibrary& curlLibrary() {
    // A load that throws leaves this unset, and the next call loads again.
    static CurlLibrary library = load();
    return library;
}

}  // namespace pelk::vum::dak::monitoring
