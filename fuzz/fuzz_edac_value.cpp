// libFuzzer target: the EDAC bridge's reading of counter files and labels
// on arbitrary file contents.  A count is accepted exactly when the text,
// blanks aside, is a decimal number within 64 bits, and then has that
// value; a label is never empty and never longer than a snapshot's name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "edac_kstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);

    uint64_t v = 0;
    bool ok = vhost::edac::parse_count(text, &v);
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string_view digits = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
    bool expect = !digits.empty();
    unsigned __int128 want = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            expect = false;
            break;
        }
        want = want * 10 + static_cast<unsigned>(c - '0');
        if (want > UINT64_MAX) {
            expect = false;
            break;
        }
    }
    if (ok != expect) std::abort();
    if (ok && v != want) std::abort();

    // The same bytes as a label, as a location and both.
    unsigned mc = size > 0 ? data[0] : 0;
    for (const std::string &l : {vhost::edac::module_label(mc, text, "", "dimm 0"),
                                 vhost::edac::module_label(mc, "", text, "dimm 0"),
                                 vhost::edac::module_label(mc, text, text, "")}) {
        if (l.empty() || l.size() > vhost::edac::LABEL_MAX) std::abort();
        if (l.find('\n') != std::string::npos || l.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
