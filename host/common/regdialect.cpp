// Keys in the regcmp dialect, run as POSIX extended expressions.
#include "regdialect.h"

#include <regex.h>

#include <new>

namespace regdialect {

bool to_posix_ere(const char *key, std::string &out) {
    if (key == nullptr) return false;
    out = key;
    return true;
}

void *compile(const char *key) {
    std::string ere;
    if (!to_posix_ere(key, ere)) return nullptr;
    auto *re = new (std::nothrow) regex_t;
    if (re == nullptr) return nullptr;
    if (regcomp(re, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        delete re;
        return nullptr;
    }
    return re;
}

int match(const void *compiled, const char *subject) {
    if (compiled == nullptr || subject == nullptr) return 0;
    return regexec(static_cast<const regex_t *>(compiled), subject, 0, nullptr, 0) == 0;
}

void release(void *compiled) {
    if (compiled == nullptr) return;
    auto *re = static_cast<regex_t *>(compiled);
    regfree(re);
    delete re;
}

}  // namespace regdialect
