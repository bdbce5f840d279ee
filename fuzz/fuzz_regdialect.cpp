// libFuzzer target: regular-expression keys as users write them.  The
// input's first line is a key, the rest a message.  The key is translated
// and compiled by the Linux host (as registration does) and run on the
// message; fuzz/regdialect.options bounds the time and memory each input
// may take, so a key that compiles or matches too slowly fails the run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host.h"
#include "linux_host.h"
#include "regdialect.h"

namespace {

// A key without any character the dialect gives a meaning to is a plain
// string: it matches exactly the messages that contain it.
bool plain_key(std::string_view key) {
    return key.find_first_of("\\.[]*^$+{}()") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string key(in.substr(0, nl));
    std::string msg(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
    // Keys and messages are C strings.
    key.resize(std::strlen(key.c_str()));
    msg.resize(std::strlen(msg.c_str()));

    std::string ere;
    bool translated = regdialect::to_posix_ere(key.c_str(), ere);

    static vhost::LinuxHost host;
    void *re = host.re_compile(key.c_str());
    if (re != nullptr && !translated) std::abort();  // compiled what it cannot translate
    if (re == nullptr) {
        if (plain_key(key)) std::abort();  // a plain string is always a valid key
        return 0;
    }
    int m = host.re_match(re, msg.c_str());
    if (m != 0 && m != 1) std::abort();
    if (plain_key(key) && m != (msg.find(key) != std::string::npos ? 1 : 0)) std::abort();
    if (host.re_match(re, nullptr) != 0) std::abort();
    host.re_free(re);
    return 0;
}
