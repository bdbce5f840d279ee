// The bare engine on the benchmark's keys: one Vectorscan database of every
// key (keywords as case-insensitive literals, expressions as written), one
// scan over the whole input read into memory, and the number of lines with
// at least one match.  Configuration files contribute all their keys, one
// pattern each (groups are not formed).  The lower bound that errmon match
// is measured against.
//
//   bare_scan [--keywords FILE] [--regex FILE] [--conf FILE]... INPUT
#include <fcntl.h>
#include <hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One expression in Vectorscan syntax with its compile flags. Literals are stored already escaped,
// so main can compile keywords and expressions in a single call.
struct Pattern {
    std::string expr;
    unsigned flags;
};

// Writes every byte as a hex escape, so no character of a keyword acts as an operator: "a.b"
// becomes \x61\x2e\x62. The unsigned loop variable keeps bytes from 0x80 up at two digits.
std::string escaped(const std::string &lit) {
    std::string out;
    char b[8];
    for (unsigned char c : lit) {
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    }
    return out;
}

// Expressions get the multiline flag because the input is scanned as one block, and ^ and $ must
// still anchor at each line. Empty lines are dropped, since Vectorscan refuses an empty pattern.
void add_lines(const char *file, bool regex, std::vector<Pattern> &out) {
    std::ifstream f(file);
    std::string l;
    while (std::getline(f, l))
        if (!l.empty()) out.push_back({regex ? l : escaped(l), regex ? unsigned{HS_FLAG_MULTILINE} : unsigned{HS_FLAG_CASELESS}});
}

// The quoted strings of KEYWORDS: and REGEX_KEY: lines.
void add_conf(const char *file, std::vector<Pattern> &out) {
    std::ifstream f(file);
    std::string l;
    while (std::getline(f, l)) {
        bool regex = l.rfind("REGEX_KEY:", 0) == 0;
        if (!regex && l.rfind("KEYWORDS:", 0) != 0) continue;
        // i stands on an opening quote. In KEYWORDS: "a", "b" it is 10, the body ends with j at
        // 12, and the next search starts at 13 and finds 15.
        for (size_t i = l.find('"'); i != std::string::npos; i = l.find('"', i + 1)) {
            std::string s;
            size_t j = i + 1;
            for (; j < l.size() && l[j] != '"'; ++j) {
                // Only \" loses its backslash; other escapes, such as \d in an expression, are
                // kept as written.
                if (l[j] == '\\' && j + 1 < l.size() && l[j + 1] == '"') ++j;
                s.push_back(l[j]);
            }
            if (!s.empty()) out.push_back({regex ? s : escaped(s), regex ? unsigned{HS_FLAG_MULTILINE} : unsigned{HS_FLAG_CASELESS}});
            // Continue after the closing quote. With no closing quote j is the line's length, so
            // the next find returns npos and the loop ends.
            i = j;
        }
    }
}

struct Scan {
    const char *base;
    size_t len;
    std::vector<size_t> starts;  // line start of each match
    // Bounds of the line matched last; the starting values form an empty range, so the first match
    // is always looked up.
    size_t last_lo = SIZE_MAX, last_hi = 0;
};

// Called for each match end, whichever pattern it was. Returning 0 keeps the scan going; another
// value would stop it.
int on_match(unsigned, unsigned long long, unsigned long long to, unsigned, void *ctx) {
    auto &s = *static_cast<Scan *>(ctx);
    size_t p = static_cast<size_t>(to) - 1;
    // Further matches on the same line are dropped here, which spares two searches and keeps
    // starts short.
    if (p >= s.last_lo && p <= s.last_hi) return 0;
    // Looks only at bytes before p, so a newline that is itself matched counts with the line it
    // ends. In "ab\ncd\n" a match ending at d has p 4, giving last_lo 3 and last_hi 5.
    const void *nl = p > 0 ? memrchr(s.base, '\n', p) : nullptr;
    s.last_lo = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - s.base) + 1 : 0;
    const void *e = std::memchr(s.base + p, '\n', s.len - p);
    s.last_hi = e != nullptr ? static_cast<size_t>(static_cast<const char *>(e) - s.base) : s.len;
    s.starts.push_back(s.last_lo);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Pattern> pats;
    const char *input = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--keywords" || a == "--regex" || a == "--conf") && i + 1 < argc) {
            if (a == "--conf") add_conf(argv[++i], pats);
            else add_lines(argv[++i], a == "--regex", pats);
        } else {
            input = argv[i];
        }
    }
    if (input == nullptr || pats.empty()) {
        std::fprintf(stderr, "usage: bare_scan [--keywords FILE] [--regex FILE] [--conf FILE]... INPUT\n");
        return 2;
    }
    // These pointers refer into pats, which must not change until the compile is done.
    std::vector<const char *> exprs;
    std::vector<unsigned> flags, ids;
    for (size_t k = 0; k < pats.size(); ++k) {
        exprs.push_back(pats[k].expr.c_str());
        flags.push_back(pats[k].flags);
        ids.push_back(static_cast<unsigned>(k));
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    // All patterns go into one database, so a single bad expression fails the whole run.
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         nullptr, &db, &err) != HS_SUCCESS) {
        std::fprintf(stderr, "bare_scan: %s\n", err->message);
        return 2;
    }
    hs_scratch_t *scratch = nullptr;
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) return 2;

    int fd = open(input, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(input);
        return 2;
    }
    std::vector<char> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return less than asked; only the got bytes that arrived are scanned.
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    Scan s{data.data(), got, {}};
    if (hs_scan(db, data.data(), static_cast<unsigned>(got), 0, scratch, on_match, &s) != HS_SUCCESS) return 2;
    // Vectorscan does not promise matches in order, so a line can be recorded twice. Sorting puts
    // equal starts together for unique: 3, 0, 3 counts as 2 lines.
    std::sort(s.starts.begin(), s.starts.end());
    size_t lines = static_cast<size_t>(std::unique(s.starts.begin(), s.starts.end()) - s.starts.begin());
    std::printf("%zu\n", lines);
    hs_free_scratch(scratch);
    hs_free_database(db);
    return 0;
}
