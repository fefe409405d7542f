// libcurl is opened on the program's first HTTP request instead of at every
// start: with the libraries it needs (TLS, LDAP, SASL, IDN, ...) it takes the
// loader longer than all the rest of the program, and most commands never
// fetch anything. The program links these definitions of the libcurl
// functions it calls; each forwards to the same function of libcurl.so.4.
// A function the program starts to call needs its line here (the link fails
// until it has one).

#define CURL_DISABLE_TYPECHECK  // the type-checking macros would hide the definitions
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    bool loaded = false;
};

template <typename F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Loaded once, all or nothing; never unloaded.
const Curl& curl() {
    static const Curl library = [] {
        Curl c;
        void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return c;
        c.loaded = bind(handle, "curl_global_init", c.global_init) && bind(handle, "curl_easy_init", c.easy_init) &&
                   bind(handle, "curl_easy_setopt", c.easy_setopt) &&
                   bind(handle, "curl_easy_getinfo", c.easy_getinfo) &&
                   bind(handle, "curl_easy_perform", c.easy_perform) &&
                   bind(handle, "curl_easy_reset", c.easy_reset) &&
                   bind(handle, "curl_easy_cleanup", c.easy_cleanup) &&
                   bind(handle, "curl_easy_strerror", c.easy_strerror) &&
                   bind(handle, "curl_slist_append", c.slist_append) &&
                   bind(handle, "curl_slist_free_all", c.slist_free_all);
        return c;
    }();
    return library;
}

}  // namespace

extern "C" {

// Without the library no handle is ever made, so the functions below that
// take one are not reached before a load succeeded.
CURLcode curl_global_init(long flags) { return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

// The option's number says the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = curl().easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = curl().easy_setopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = curl().easy_setopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        result = curl().easy_setopt(handle, option, va_arg(args, void*));
    va_end(args);
    return result;
}

// Every query takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* answer = va_arg(args, void*);
    va_end(args);
    return curl().easy_getinfo(handle, info, answer);
}

CURLcode curl_easy_perform(CURL* handle) { return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_reset(CURL* handle) {
    if (curl().loaded) curl().easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
    if (curl().loaded) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().loaded ? curl().easy_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().loaded) curl().slist_free_all(list);
}

}  // extern "C"
