// Monitor configuration files: loading a file into its key groups, the two
// group matchers and the configuration-file pass over one console message.
//
// File format, line by line:
//
//   # comment                       (after optional white space)
//   KEYWORDS:  "key", "key", ...    one keyword group
//   REGEX_KEY: "expr", "expr", ...  one regular-expression group
//
// The prefixes are compared without regard to case.  A string ends at the
// next double quote not preceded by a backslash; a backslash before a double
// quote is dropped, every other backslash stays.  Empty strings add nothing;
// a trailing comma is accepted; any other deviation discards the whole line
// with message 4000.
//
// The file is read in pieces of at most 1022 bytes, each parsed as a line of
// its own.  A piece is parsed as a C string: a NUL byte inside it ends the
// piece there, so what follows the NUL up to the end of the piece is not
// seen (a NUL inside a string thus leaves the string unclosed, which is a
// syntax error of that line).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "errmon_int.h"
#include "host.h"
#include "kromsg.h"
#include "regdialect.h"

#ifndef VIRADODE_SHIPPED_CONF_DIR
#define VIRADODE_SHIPPED_CONF_DIR "/usr/local/lib/conf"
#endif

using vhost::host;

namespace {

constexpr int kReadSize = 1023;       // read buffer: pieces of at most 1022 bytes
constexpr size_t kPathSize = 1024;    // resolved path, cut to 1023 characters
constexpr unsigned kLowerSize = EM_MESSAGE_MAX; // lower-cased message: its window

constexpr const char *kReading = "Reading error monitor config file %s ...\n";
constexpr const char *kSyntax = "Syntax error in error monitor conf file %s ignored\n";
constexpr const char *kKeyRefused =
    "Regular expression key \"%s\" in error monitor conf file %s refused: %s; its group ignored\n";
constexpr const char *kNameTooLong = "Error monitor conf file name too long, ignored: %s\n";
constexpr const char *kIsDirectory = "Error monitor conf file %s is a directory, ignored\n";
constexpr const char *kRefused = "Error monitor conf file %s refused: %s\n";

// Bounds of one file, far above any real one (the largest shipped file has
// 3.7 KB and 25 groups, all of them together 268 keys): what the monitor's
// compiled keys cost grows faster than the keys, so a file beyond these is
// refused whole rather than loaded for minutes and gigabytes.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
constexpr size_t kMaxGroups = 4096;
constexpr size_t kMaxKeys = 8192;

// Every array of a configuration record (the two lists, each group) starts
// with room for 32 pointers (31 entries and the terminating NULL), grows to
// 64 at its first enlargement and doubles from then on.
constexpr size_t kFirstRoom = 32;
constexpr size_t kSecondRoom = 64;

template <class T>
struct Grow {
    T *v = nullptr;
    size_t n = 0;    // entries, not counting the terminator
    size_t cap = 0;  // room in pointers

    bool init() {
        v = static_cast<T *>(host().mem_calloc(kFirstRoom, sizeof(T)));
        if (v == nullptr) return false;
        cap = kFirstRoom;
        return true;
    }

    // Append p and keep the array NULL-terminated; false when the array
    // could not be enlarged (it is then unchanged and still valid).
    bool push(T p) {
        if (n + 2 > cap) {
            size_t room = cap < kSecondRoom ? kSecondRoom : cap * 2;
            if (room > SIZE_MAX / sizeof(T)) return false;
            auto *nv = static_cast<T *>(host().mem_realloc(v, room * sizeof(T)));
            if (nv == nullptr) return false;
            v = nv;
            cap = room;
        }
        v[n++] = p;
        v[n] = nullptr;
        return true;
    }
};

void free_group(char **g) {
    if (g == nullptr) return;
    for (char **s = g; *s != nullptr; ++s) host().mem_free(*s);
    host().mem_free(g);
}

void free_list(char ***list) {
    if (list == nullptr) return;
    for (char ***g = list; *g != nullptr; ++g) free_group(*g);
    host().mem_free(list);
}

// White space and letters as the C locale has them, whatever the caller's.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

const char *skip_space(const char *p) {
    while (*p != '\0' && is_space(*p)) ++p;
    return p;
}

// Case-blind comparison of the first strlen(prefix) characters.
bool has_prefix(const char *p, const char *prefix) {
    for (; *prefix != '\0'; ++p, ++prefix) {
        if (*p == '\0') return false;
        if (ascii_lower(*p) != ascii_lower(*prefix)) return false;
    }
    return true;
}

enum class LineKind { Ignore, Keywords, Regex, Error };

// The non-empty strings of one parsed piece, unescaped, each NUL-terminated
// inside text.  A string of k bytes takes at least k + 2 bytes of the piece
// and k + 1 bytes here, so the text fits in a buffer of the piece's size;
// strings need at least 4 bytes each with their comma, so at most 256 fit.
struct ParsedLine {
    char text[kReadSize];
    size_t start[kReadSize / 4 + 1];
    size_t count = 0;
};

LineKind parse_piece(const char *line, ParsedLine &out) {
    out.count = 0;
    const char *p = skip_space(line);
    if (*p == '\0' || *p == '#') return LineKind::Ignore;

    LineKind kind;
    if (has_prefix(p, "KEYWORDS:")) {
        kind = LineKind::Keywords;
        p += 9;
    } else if (has_prefix(p, "REGEX_KEY:")) {
        kind = LineKind::Regex;
        p += 10;
    } else {
        return LineKind::Error;
    }

    p = skip_space(p);
    if (*p == '\0') return LineKind::Ignore;  // a prefix with nothing after it
    if (*p != '"') return LineKind::Error;

    size_t used = 0;
    for (;;) {
        // *p is the opening quote of a string.
        ++p;
        size_t begin = used;
        for (;;) {
            if (*p == '\0') return LineKind::Error;  // not closed in this piece
            if (*p == '\\' && p[1] == '"') {
                out.text[used++] = '"';
                p += 2;
                continue;
            }
            if (*p == '"') break;
            out.text[used++] = *p++;
        }
        ++p;  // the closing quote
        if (used > begin) {
            if (out.count >= sizeof out.start / sizeof out.start[0]) return LineKind::Error;
            out.text[used++] = '\0';
            out.start[out.count++] = begin;
        }

        p = skip_space(p);
        if (*p == '\0') break;
        if (*p != ',') return LineKind::Error;
        p = skip_space(p + 1);
        if (*p == '\0') break;  // trailing comma
        if (*p != '"') return LineKind::Error;
    }
    return kind;
}

char *copy_string(const char *s) {
    size_t len = std::strlen(s) + 1;
    auto *d = static_cast<char *>(host().mem_alloc(len));
    if (d != nullptr) std::memcpy(d, s, len);
    return d;
}

// Build the group of a parsed line; null when memory ran out (nothing of
// the group is then left allocated).
char **make_group(const ParsedLine &line) {
    Grow<char *> g;
    if (!g.init()) return nullptr;
    for (size_t i = 0; i < line.count; ++i) {
        char *s = copy_string(line.text + line.start[i]);
        if (s == nullptr || !g.push(s)) {
            int err = errno;  // the report names the failed allocation's error
            host().mem_free(s);
            free_group(g.v);
            errno = err;
            return nullptr;
        }
    }
    return g.v;
}

// A regular-expression line with a key that compiling refuses is reported
// once, with the key; its group stays in the record as the file has it and
// never matches (the compiled index leaves it out).  A check that ran out of
// memory refuses nothing.
void report_refused_key(const ParsedLine &line, const char *path) {
    for (size_t i = 0; i < line.count; ++i) {
        const char *key = line.text + line.start[i];
        char reason[256];
        if (regdialect::check_key(key, reason, sizeof reason) != regdialect::Check::Refused) continue;
        kromsg::emit(KRO_EM_MSG_CONF_KEY_REFUSED, KRO_MSG_ERROR, kKeyRefused, key, path, reason);
        return;
    }
}

}  // namespace

// ------------------------------------------------------------- loading

const char *em_shipped_conf_dir() { return VIRADODE_SHIPPED_CONF_DIR; }

cfkeys_t *get_new_cfkeys() {
    auto *cf = static_cast<cfkeys_t *>(host().mem_calloc(1, sizeof(cfkeys_t)));
    if (cf == nullptr) report_malloc_fail();
    return cf;
}

cfkeys_t *get_load_cfile(char *name) {
    if (name == nullptr) return nullptr;
    cfkeys_t *cf = get_new_cfkeys();
    if (cf == nullptr) return nullptr;
    cf->cf_name = name;

    // A name with a slash is opened as given; a bare name is one of the
    // shipped files, never a file of the current directory (which anyone
    // may have planted there).  A path that does not fit is refused, not
    // opened cut short.
    char path[kPathSize];
    int n = -1;
    if (std::strlen(name) < sizeof path) {
        if (std::strchr(name, '/') != nullptr)
            n = std::snprintf(path, sizeof path, "%s", name);
        else
            n = std::snprintf(path, sizeof path, "%s/%s", em_shipped_conf_dir(), name);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        kromsg::emit(KRO_EM_MSG_CONF_NAME_LONG, KRO_MSG_ERROR, kNameTooLong, name);
        host().mem_free(cf);
        return nullptr;
    }

    vhost::File *f = host().file_open(path);
    if (f == nullptr) {
        if (errno == EISDIR) kromsg::emit(KRO_EM_MSG_CONF_DIRECTORY, KRO_MSG_ERROR, kIsDirectory, path);
        if (errno == EINVAL) kromsg::emit(KRO_EM_MSG_CONF_REFUSED, KRO_MSG_ERROR, kRefused, path, "not a regular file");
        host().mem_free(cf);  // the name stays the caller's
        return nullptr;
    }
    kromsg::emit(KRO_EM_MSG_READING_CONF, KRO_MSG_VERBOSE, kReading, path);

    Grow<char **> keywords, regex_keys;
    bool ok = keywords.init() && regex_keys.init();

    ParsedLine line;
    char buf[kReadSize];
    size_t bytes = 0, keys = 0;
    const char *too_large = nullptr;
    while (ok && host().file_gets(f, buf, sizeof buf) != nullptr) {
        // A piece that ends neither in a newline nor full holds a NUL (or
        // ends the file): counted as full, so NULs cannot hide bytes.
        size_t len = std::strlen(buf);
        bytes += len > 0 && (buf[len - 1] == '\n' || len == kReadSize - 1) ? len : kReadSize - 1;
        if (bytes > kMaxFileBytes) {
            too_large = "larger than 1048576 bytes";
            break;
        }
        LineKind kind = parse_piece(buf, line);
        if (kind == LineKind::Error) {
            kromsg::emit(KRO_EM_MSG_CONF_SYNTAX, KRO_MSG_ERROR, kSyntax, path);
            continue;
        }
        if (kind == LineKind::Ignore || line.count == 0) continue;
        keys += line.count;
        if (keywords.n + regex_keys.n >= kMaxGroups || keys > kMaxKeys) {
            too_large = keys > kMaxKeys ? "more than 8192 keys" : "more than 4096 key groups";
            break;
        }
        if (kind == LineKind::Regex) report_refused_key(line, path);
        char **group = make_group(line);
        if (group == nullptr) {
            ok = false;
            break;
        }
        Grow<char **> &list = kind == LineKind::Keywords ? keywords : regex_keys;
        if (!list.push(group)) {
            int err = errno;
            free_group(group);
            errno = err;
            ok = false;
        }
    }

    if (!ok || too_large != nullptr) {
        if (too_large != nullptr) kromsg::emit(KRO_EM_MSG_CONF_REFUSED, KRO_MSG_ERROR, kRefused, path, too_large);
        else report_malloc_fail();
        free_list(keywords.v);
        free_list(regex_keys.v);
        host().mem_free(cf);  // not cf_name: it stays the caller's
        host().file_close(f);
        return nullptr;
    }
    host().file_close(f);
    cf->cf_keywords = keywords.v;
    cf->cf_regex_keys = regex_keys.v;
    return cf;
}

// ------------------------------------------------------------ matching

int proc_all_keys_match(char **keys, char *msg, em_event_t *ev, uopts_t *uo) {
    if (msg == nullptr || keys == nullptr || keys[0] == nullptr) return 0;
    char lower[kLowerSize];
    strToLower(msg, lower, sizeof lower);
    for (char **k = keys; *k != nullptr; ++k)
        if (std::strstr(lower, *k) == nullptr) return 0;
    ev->ev_msg = msg;
    ev->ev_key = keys[0];
    em_call_back(uo, ev);
    return 1;
}

int proc_all_regex_keys_match(char **keys, char *msg, em_event_t *ev, uopts_t *uo) {
    if (msg == nullptr || keys == nullptr || keys[0] == nullptr) return 0;
    for (char **k = keys; *k != nullptr; ++k) {
        void *re = host().re_compile(*k);
        if (re == nullptr) return 0;  // an invalid expression disables its group
        int hit = host().re_match(re, msg);
        host().re_free(re);
        if (!hit) return 0;
    }
    ev->ev_msg = msg;
    ev->ev_key = keys[0];
    em_call_back(uo, ev);
    return 1;
}

MatchKind em_match_cfiles(uopts_t *uo, char *msg, em_event_t *ev) {
    for (int j = 0; j < uo->uo_ncfkeys; ++j) {
        cfkeys_t *cf = uo->uo_cfkeys[j];
        if (cf == nullptr) continue;
        ev->ev_cfname = cf->cf_name;
        if (cf->cf_keywords != nullptr)
            for (char ***g = cf->cf_keywords; *g != nullptr; ++g)
                if (proc_all_keys_match(*g, msg, ev, uo)) return MatchKind::ConfKeyword;
        if (cf->cf_regex_keys != nullptr)
            for (char ***g = cf->cf_regex_keys; *g != nullptr; ++g)
                if (proc_all_regex_keys_match(*g, msg, ev, uo)) return MatchKind::ConfRegex;
    }
    // No group matched: the event names no file.
    ev->ev_cfname = nullptr;
    return MatchKind::None;
}
