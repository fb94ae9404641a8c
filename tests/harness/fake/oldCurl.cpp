// A libcurl.so.4 that says it is 7.84.0 and has nothing else: what the
// uploads must refuse with a clear message instead of trying.
#include <curl/curl.h>

extern "C" curl_version_info_data* curl_version_info(CURLversion) {
    static curl_version_info_data info = [] {
        curl_version_info_data data{};
        data.age = CURLVERSION_NOW;
        data.version = "7.84.0";
        data.version_num = 0x075400;
        return data;
    }();
    return &info;
}
