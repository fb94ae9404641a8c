#include "pelk/vum/dak/monitoring/curlLibrary.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/record.hpp"

namespace pelk::vum::dak::monitoring {

namespace {

// The soname of libcurl's ABI, the same for every libcurl 7 and 8.
constexpr const char* soname = "libcurl.so.4";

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
    // Stays loaded: the TLS libraries below it do not take an unload well.
    return lib;
}

}  // namespace

const CurlLibrary& curlLibrary() {
    // A load that throws leaves this unset, and the next call loads again.
    static const CurlLibrary library = load();
    return library;
}

}  // namespace pelk::vum::dak::monitoring
