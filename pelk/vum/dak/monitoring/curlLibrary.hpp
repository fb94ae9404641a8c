#pragma once

#include <curl/curl.h>

namespace pelk::vum::dak::monitoring {

// The libcurl operations that the uploads use. libcurl and what it links
// (TLS, Kerberos, LDAP, SSH libraries) is loaded at the first transfer and
// not with the service: most services never upload, and a library mapped
// from the start costs every one of them its pages.
struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_escape) easy_escape;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
};

// libcurl, loaded and set up once; throws platform::Error when it cannot be
// loaded or is older than the uploads need (the next call tries again). The
// table is not const so that a test can put an operation of its own in
// place of one, to see how the uploads take a refusal.
CurlLibrary& curlLibrary();

}  // namespace pelk::vum::dak::monitoring
