// libFuzzer target: unpacking name-value lists from arbitrary bytes (the
// fault manager's log records arrive in this form).  A buffer that unpacks
// must give a list that walks cleanly, copies to an equal list, and packs to
// bytes that unpack and pack again to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "viradode_nvpair.h"

namespace {

// A canonical text of a list: every pair's type, name and value, nested
// lists in brackets.  Aborts on a pair whose accessors disagree with its type.
void describe(const nvlist_t *nvl, std::string &out, int depth) {
    if (depth > 40) std::abort();  // unpack promises at most 32 levels
    out.push_back('{');
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr;
         p = nvlist_next_nvpair(nvl, p)) {
        const char *name = nvpair_name(p);
        if (name == nullptr) std::abort();
        out += name;
        out.push_back('=');
        uint64_t u = 0;
        const char *s = nullptr;
        nvlist_t *sub = nullptr;
        switch (nvpair_type(p)) {
        case NVP_TYPE_UINT64:
            if (nvpair_value_uint64(p, &u) != 0) std::abort();
            if (nvpair_value_string(p, &s) == 0) std::abort();
            out += std::to_string(u);
            break;
        case NVP_TYPE_STRING:
            if (nvpair_value_string(p, &s) != 0 || s == nullptr) std::abort();
            if (nvpair_value_uint64(p, &u) == 0) std::abort();
            out.push_back('"');
            out += s;
            out.push_back('"');
            break;
        case NVP_TYPE_NVLIST:
            if (nvpair_value_nvlist(p, &sub) != 0 || sub == nullptr) std::abort();
            describe(sub, out, depth + 1);
            break;
        default:
            std::abort();
        }
        out.push_back(';');
    }
    out.push_back('}');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nvlist_t *nvl = nullptr;
    if (nvlist_unpack(reinterpret_cast<const char *>(data), size, &nvl) != 0) {
        if (nvl != nullptr) std::abort();  // nothing handed out on failure
        return 0;
    }
    if (nvl == nullptr) std::abort();
    std::string text;
    describe(nvl, text, 0);

    nvlist_t *copy = nullptr;
    if (nvlist_dup(nvl, &copy, 0) != 0) std::abort();
    std::string copy_text;
    describe(copy, copy_text, 0);
    if (copy_text != text) std::abort();

    char *buf = nullptr;
    size_t len = 0;
    if (nvlist_pack(nvl, &buf, &len) != 0) std::abort();
    nvlist_t *again = nullptr;
    if (nvlist_unpack(buf, len, &again) != 0) std::abort();
    std::string again_text;
    describe(again, again_text, 0);
    if (again_text != text) std::abort();
    char *buf2 = nullptr;
    size_t len2 = 0;
    if (nvlist_pack(again, &buf2, &len2) != 0) std::abort();
    if (len2 != len || std::memcmp(buf, buf2, len) != 0) std::abort();

    std::free(buf);
    std::free(buf2);
    nvlist_free(again);
    nvlist_free(copy);
    nvlist_free(nvl);
    return 0;
}
