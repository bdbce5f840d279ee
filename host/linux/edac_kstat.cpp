// Kernel statistics from EDAC.
#include "edac_kstat.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernel_file.h"

namespace fs = std::filesystem;

namespace vhost {

namespace {

// What a KstatCtl of this host is: the statistics of one reading of the
// tree.  Names live in `names`, which does not change after open, so the
// string addresses in the data blocks stay valid until close.
struct Ctl {
    struct Stat : Kstat {
        std::string module;
        int inst = 0;
        std::string name;
        std::vector<uint8_t> block;
    };
    std::vector<std::string> names;
    std::list<Stat> stats;
};

Ctl *as_ctl(KstatCtl *kc) { return reinterpret_cast<Ctl *>(kc); }

constexpr size_t COUNTER_MAX = 64;  // bytes read of a counter file
constexpr size_t TEXT_MAX = 256;    // bytes read of a label or location file

// At most max bytes of an attribute; false when it cannot be opened or
// read, or is no regular file (kernel_file.h).
bool read_small(const fs::path &p, size_t max, std::string &out) { return read_kernel_file(p.string(), max, out); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

// Names in a directory (none when it cannot be read).  Listed with readdir:
// the standard directory iterator ends the process when an allocation fails
// inside it, where this one throws std::bad_alloc to the caller.
std::vector<std::string> entries(const fs::path &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    try {
        while (const struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    return names;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A counter file; nullopt when it is missing or does not hold a count.
std::optional<uint64_t> count_file(const fs::path &p) {
    std::string s;
    if (!read_small(p, COUNTER_MAX, s) || s.size() >= COUNTER_MAX) return std::nullopt;
    uint64_t v = 0;
    if (!edac::parse_count(s, &v)) return std::nullopt;
    return v;
}
uint64_t counter(const fs::path &p) { return count_file(p).value_or(0); }

std::string text_file(const fs::path &p) {
    std::string s;
    if (!read_small(p, TEXT_MAX, s)) return "";
    return s;
}

bool file_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The kernel's own label of a module it was given no label for:
// "mc#<n>" followed by <layer>#<n> for each layer.
bool kernel_default_label(std::string_view s) {
    if (s.substr(0, 3) != "mc#") return false;
    size_t i = 3;
    auto digits = [&] {
        size_t b = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > b;
    };
    if (!digits()) return false;
    bool layer = false;
    while (i < s.size()) {
        size_t b = i;
        while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
        if (i == b || i >= s.size() || s[i] != '#') return false;
        ++i;
        if (!digits()) return false;
        layer = true;
    }
    return layer;
}

// A label that the platform set: not empty, not the kernel's default and
// not the name of a controller's own entry.
bool set_by_platform(std::string_view l) {
    if (l.empty() || kernel_default_label(l)) return false;
    return !(l.size() > 2 && l.substr(0, 2) == "mc" && all_digits(l.substr(2)));
}

// A label read from a file: its first line, blanks trimmed, up to a NUL.
std::string first_line(std::string_view s) {
    s = s.substr(0, s.find('\n'));
    s = s.substr(0, s.find('\0'));
    return std::string(trim(s));
}

// Words separated by single blanks.
std::string normalize(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (blank(s[i]) || s[i] == '\0')) ++i;
        size_t b = i;
        while (i < s.size() && !blank(s[i]) && s[i] != '\0') ++i;
        if (i > b) {
            if (!out.empty()) out += ' ';
            out.append(s.substr(b, i - b));
        }
    }
    return out;
}

// Cut to LABEL_MAX bytes without splitting a UTF-8 sequence (of at most 4
// bytes; bytes that are no UTF-8 are cut where they are).
std::string cut(std::string s) {
    if (s.size() <= edac::LABEL_MAX) return s;
    size_t n = edac::LABEL_MAX;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
    for (size_t back = 0; back < 3 && continuation(n - back); ++back) {
        if (continuation(n - back - 1)) continue;
        if (static_cast<unsigned char>(s[n - back - 1]) >= 0xc0) n -= back + 1;  // its lead byte
        break;
    }
    s.resize(n);
    return s;
}

std::string mc_name(unsigned mc) { return "mc" + std::to_string(mc); }

// Subdirectories of dir named prefix<number>, by number.
std::vector<std::pair<unsigned long, fs::path>> numbered(const fs::path &dir,
                                                         const std::string &prefix) {
    std::vector<std::pair<unsigned long, fs::path>> v;
    for (const std::string &n : entries(dir)) {
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = n.substr(prefix.size());
        if (digits.size() > 9 || !all_digits(digits)) continue;
        std::error_code dec;
        fs::path sub = dir / n;
        if (!fs::is_directory(sub, dec)) continue;
        v.emplace_back(std::stoul(digits), std::move(sub));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Channels of a csrow directory with a ch<J>_ce_count file, by number.
std::vector<unsigned long> channels(const fs::path &row) {
    std::vector<unsigned long> v;
    for (const std::string &n : entries(row)) {
        const std::string suffix = "_ce_count";
        if (n.size() <= 2 + suffix.size() || n.compare(0, 2, "ch") != 0 ||
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string digits = n.substr(2, n.size() - 2 - suffix.size());
        if (digits.size() > 9 || !all_digits(digits)) continue;
        v.push_back(std::stoul(digits));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The modules of one controller, merged by label, in the order first met.
struct Modules {
    unsigned mc;
    std::vector<edac::Entry> list;
    edac::Entry &at(const std::string &label) {
        for (auto &e : list)
            if (e.label == label) return e;
        return list.emplace_back(edac::Entry{mc, label, 0, 0});
    }
    void add(const std::string &label, uint64_t ce, uint64_t ue) {
        edac::Entry &e = at(label);
        e.ce += ce;
        e.ue += ue;
    }
};

// A platform label of a legacy channel, or "" where it has none.
std::string platform_label(std::string_view raw) {
    std::string l = first_line(raw);
    return set_by_platform(l) ? cut(l) : "";
}

void read_dimms(unsigned mc, const fs::path &dir, Modules &mods) {
    for (const char *kind : {"dimm", "rank"}) {
        for (auto &[m, d] : numbered(dir, kind)) {
            std::string label = edac::module_label(mc, text_file(d / "dimm_label"),
                                                   text_file(d / "dimm_location"),
                                                   std::string(kind) + " " + std::to_string(m));
            mods.add(label, counter(d / "dimm_ce_count"), counter(d / "dimm_ue_count"));
        }
    }
}

void read_rows(unsigned mc, const std::vector<std::pair<unsigned long, fs::path>> &rows,
               Modules &mods) {
    for (auto &[k, row] : rows) {
        const std::string where = "csrow " + std::to_string(k);
        uint64_t per_channel = 0;
        std::vector<std::string> labels;    // distinct module labels of the row
        std::vector<std::string> platform;  // their platform labels
        for (unsigned long j : channels(row)) {
            const std::string ch = "ch" + std::to_string(j);
            std::string raw = text_file(row / (ch + "_dimm_label"));
            std::string label =
                edac::module_label(mc, raw, where + " channel " + std::to_string(j), "");
            uint64_t ce = counter(row / (ch + "_ce_count"));
            per_channel += ce;
            mods.add(label, ce, 0);
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
                labels.push_back(label);
                platform.push_back(platform_label(raw));
            }
        }
        // What the row counted beyond its channels (errors whose channel
        // was not known, and all uncorrected ones) belongs to the row's
        // module; a row over several modules gets an entry of its own.
        uint64_t row_ce = counter(row / "ce_count");
        uint64_t rest_ce = row_ce > per_channel ? row_ce - per_channel : 0;
        uint64_t row_ue = counter(row / "ue_count");
        if (labels.size() == 1) {
            mods.add(labels[0], rest_ce, row_ue);
            continue;
        }
        std::string label = mc_name(mc) + " " + where;
        if (labels.size() > 1 &&
            std::none_of(platform.begin(), platform.end(), [](auto &p) { return p.empty(); })) {
            std::string joined;
            for (auto &p : platform) joined += (joined.empty() ? "" : " or ") + p;
            if (joined.size() <= edac::LABEL_MAX) label = joined;
        }
        mods.add(label, rest_ce, row_ue);
    }
}

struct Reading {
    std::vector<edac::Entry> entries;  // modules, then the unattributed entry
    uint64_t ce = 0, ue = 0;           // totals of the entries
    std::optional<uint64_t> seconds;   // seconds_since_reset
};

using Totals = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
Totals controller_totals(const fs::path &dir) {
    return {count_file(dir / "ce_count"), count_file(dir / "ue_count")};
}

Reading read_controller(unsigned mc, const fs::path &dir) {
    auto rows = numbered(dir, "csrow");
    bool dimm_counters = false;
    for (const char *kind : {"dimm", "rank"})
        for (auto &[m, d] : numbered(dir, kind))
            if (file_exists(d / "dimm_ce_count") || file_exists(d / "dimm_ue_count")) dimm_counters = true;

    // The modules are read between two readings of the controller's totals
    // until both agree (a few tries), so that an error counted meanwhile
    // is not taken for one the controller did not attribute.
    Modules mods{mc, {}};
    Totals totals = controller_totals(dir);
    for (int attempt = 0; attempt < 4; ++attempt) {
        mods.list.clear();
        if (dimm_counters || rows.empty()) read_dimms(mc, dir, mods);
        else read_rows(mc, rows, mods);
        Totals after = controller_totals(dir);
        bool same = after == totals;
        totals = after;
        if (same) break;
    }

    Reading r;
    uint64_t ce = 0, ue = 0;
    for (auto &e : mods.list) {
        ce += e.ce;
        ue += e.ue;
    }
    auto &[total_ce, total_ue] = totals;
    edac::Entry rest{mc, "", 0, 0};
    rest.ce = total_ce ? (*total_ce > ce ? *total_ce - ce : 0) : counter(dir / "ce_noinfo_count");
    rest.ue = total_ue ? (*total_ue > ue ? *total_ue - ue : 0) : counter(dir / "ue_noinfo_count");
    r.seconds = count_file(dir / "seconds_since_reset");
    r.entries = std::move(mods.list);
    r.entries.push_back(rest);
    r.ce = ce + rest.ce;
    r.ue = ue + rest.ue;
    return r;
}

void put32(std::vector<uint8_t> &b, size_t index, uint32_t v) {
    std::memcpy(b.data() + index * KSTAT_NAMED_SIZE + KSTAT_NAMED_VALUE_OFFSET, &v, sizeof v);
}
void put64(std::vector<uint8_t> &b, size_t index, uint64_t v) {
    std::memcpy(b.data() + index * KSTAT_NAMED_SIZE + KSTAT_NAMED_VALUE_OFFSET, &v, sizeof v);
}

}  // namespace

// ------------------------------------------------------------ edac::

bool edac::parse_count(std::string_view text, uint64_t *out) {
    std::string_view s = trim(text);
    if (!all_digits(s)) return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

std::string edac::module_label(unsigned mc, std::string_view dimm_label, std::string_view location,
                               std::string_view fallback) {
    std::string l = first_line(dimm_label);
    if (set_by_platform(l)) return cut(l);
    std::string where = normalize(location);
    if (where.empty()) where = normalize(fallback);
    if (where.empty()) where = "module";
    return cut(mc_name(mc) + " " + where);
}

std::string edac::entry_name(const Entry &e) { return e.label.empty() ? mc_name(e.mc) : e.label; }

// ------------------------------------------------------------ EdacKstat

bool EdacKstat::present() {
    try {
        return !numbered(dir_, "mc").empty();
    } catch (...) {
        return false;  // no memory to look: not served this time
    }
}

std::vector<edac::Entry> EdacKstat::read() {
    std::vector<edac::Entry> out;
    std::lock_guard<std::mutex> g(lock_);
    for (auto &[mc_index, dir] : numbered(dir_, "mc")) {
        if (mc_index > UINT32_MAX) continue;
        const auto mc = static_cast<unsigned>(mc_index);
        Reading r = read_controller(mc, dir);

        auto [it, first] = history_.try_emplace(mc);
        History &h = it->second;
        // A reset: the counters restarted (reset_counters, a new driver) or
        // wrapped; what they held before is carried over.
        bool reset = !first && ((h.has_seconds && r.seconds && static_cast<int64_t>(*r.seconds) < h.seconds) ||
                                r.ce < h.ce || r.ue < h.ue);
        if (reset) {
            for (auto &[label, c] : h.last) {
                auto &k = h.carried[label];
                k.first += c.first;
                k.second += c.second;
            }
        }
        h.has_seconds = r.seconds.has_value();
        h.seconds = r.seconds ? static_cast<int64_t>(std::min<uint64_t>(*r.seconds, INT64_MAX)) : 0;
        h.ce = r.ce;
        h.ue = r.ue;
        h.last.clear();
        for (auto &e : r.entries) h.last[e.label] = {e.ce, e.ue};

        // Served: the kernel's counts plus what was carried; a module seen
        // before a reset and not since keeps its entry, before the
        // controller's own.
        edac::Entry rest = r.entries.back();
        r.entries.pop_back();
        for (auto &[label, c] : h.carried) {
            if (label.empty() || h.last.count(label) != 0) continue;
            r.entries.push_back(edac::Entry{mc, label, 0, 0});
        }
        r.entries.push_back(rest);
        for (auto &e : r.entries) {
            auto k = h.carried.find(e.label);
            if (k == h.carried.end()) continue;
            e.ce += k->second.first;
            e.ue += k->second.second;
        }
        out.insert(out.end(), r.entries.begin(), r.entries.end());
    }
    return out;
}

KstatCtl *EdacKstat::open() {
    std::vector<edac::Entry> entries;
    try {
        entries = read();
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    if (entries.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    auto *ctl = new (std::nothrow) Ctl;
    if (ctl == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        if (entries.size() > static_cast<size_t>(INT32_MAX)) entries.resize(INT32_MAX);
        const auto count = static_cast<uint32_t>(entries.size());
        for (auto &e : entries) ctl->names.push_back(edac::entry_name(e));

        auto &info = ctl->stats.emplace_back();
        info.module = "unix";
        info.inst = 0;
        info.name = "ecc-info";
        info.block.assign(3 * KSTAT_NAMED_SIZE, 0);
        put32(info.block, 0, 2);      // layout version
        put32(info.block, 1, count);  // capacity
        put32(info.block, 2, count);  // entries
        for (size_t i = 0; i < entries.size(); ++i) {
            auto &s = ctl->stats.emplace_back();
            s.module = "mm";
            s.inst = static_cast<int>(i);
            s.name = "ecc-info";
            s.block.assign(4 * KSTAT_NAMED_SIZE, 0);
            const char *p = ctl->names[i].c_str();
            std::memcpy(s.block.data() + KSTAT_NAMED_VALUE_OFFSET, &p, sizeof p);
            put64(s.block, 1, entries[i].ce);
            put64(s.block, 2, entries[i].ue);
            put64(s.block, 3, 0);
        }
        for (auto &s : ctl->stats) {
            s.ks_data = nullptr;  // until kstat_read
            s.ks_data_size = 0;
        }
    } catch (...) {
        delete ctl;
        errno = ENOMEM;
        return nullptr;
    }
    return reinterpret_cast<KstatCtl *>(ctl);
}

Kstat *EdacKstat::lookup(KstatCtl *kc, const char *module, int inst, const char *name) {
    if (kc == nullptr || module == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    for (auto &s : as_ctl(kc)->stats)
        if (s.inst == inst && s.module == module && s.name == name) return &s;
    errno = ENOENT;
    return nullptr;
}

int EdacKstat::read(KstatCtl *kc, Kstat *ks, void *buf) {
    if (kc == nullptr || ks == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (auto &s : as_ctl(kc)->stats) {
        if (&s != ks) continue;
        s.ks_data = s.block.data();
        s.ks_data_size = s.block.size();
        if (buf != nullptr) std::memcpy(buf, s.block.data(), s.block.size());
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int EdacKstat::close(KstatCtl *kc) {
    if (kc == nullptr) {
        errno = EINVAL;
        return -1;
    }
    delete as_ctl(kc);
    return 0;
}

}  // namespace vhost
