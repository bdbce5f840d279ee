// Kernel statistics from EDAC.
#include "edac_kstat.h"

#include <dirent.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "linux_host.h"

namespace fs = std::filesystem;

namespace vhost {

namespace {

constexpr const char *EDAC_MC = "/sys/devices/system/edac/mc";
constexpr size_t COUNTER_MAX = 64;  // bytes read of a counter file
constexpr size_t LABEL_MAX = 256;   // bytes read of a label file

struct Module {
    std::string name;
    uint64_t ce = 0;
    uint64_t ue = 0;
};

// What a KstatCtl of this host is: the statistics of one reading of the
// tree.  Names live in `modules`, which does not change after open, so the
// string addresses in the data blocks stay valid until close.
struct Ctl {
    struct Stat : Kstat {
        std::string module;
        int inst = 0;
        std::string name;
        std::vector<uint8_t> block;
    };
    std::vector<Module> modules;
    std::list<Stat> stats;
};

Ctl *as_ctl(KstatCtl *kc) { return reinterpret_cast<Ctl *>(kc); }

// At most max bytes of a file; false when it cannot be opened or read.
bool read_small(const fs::path &p, size_t max, std::string &out) {
    out.clear();
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[LABEL_MAX];
    size_t want = std::min(max, sizeof buf);
    size_t got = 0;
    bool ok = true;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;  // a directory, say
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.assign(buf, got);
    return ok;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' ||
                          s.back() == '\r'))
        s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// A counter file: a decimal number within 64 bits, else 0.
uint64_t counter(const fs::path &p) {
    std::string s;
    if (!read_small(p, COUNTER_MAX, s)) return 0;
    if (s.size() >= COUNTER_MAX) return 0;  // longer than any 64-bit count
    s = trim(s);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::string label(const fs::path &p) {
    std::string s;
    if (!read_small(p, LABEL_MAX, s)) return "";
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    s = trim(s);
    // A label is a name: stop at an embedded NUL.
    s.resize(strnlen(s.c_str(), s.size()));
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

// Subdirectories of dir named prefix<number>, by number.
std::vector<std::pair<unsigned long, fs::path>> numbered(const fs::path &dir,
                                                         const std::string &prefix) {
    std::vector<std::pair<unsigned long, fs::path>> v;
    for (const std::string &n : entries(dir)) {
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = n.substr(prefix.size());
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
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
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        v.push_back(std::stoul(digits));
    }
    std::sort(v.begin(), v.end());
    return v;
}

void read_controller(unsigned long mc, const fs::path &dir, std::vector<Module> &out) {
    const std::string mcname = "mc" + std::to_string(mc);
    Module noinfo{mcname + "/noinfo", counter(dir / "ce_noinfo_count"),
                  counter(dir / "ue_noinfo_count")};

    bool found = false;
    for (const char *kind : {"dimm", "rank"}) {
        for (auto &[m, d] : numbered(dir, kind)) {
            found = true;
            std::string name = label(d / "dimm_label");
            if (name.empty()) name = mcname + "/" + kind + std::to_string(m);
            out.push_back({name, counter(d / "dimm_ce_count"), counter(d / "dimm_ue_count")});
        }
        if (found) break;
    }
    if (!found) {
        for (auto &[k, row] : numbered(dir, "csrow")) {
            const std::string rowname = mcname + "/csrow" + std::to_string(k);
            auto chans = channels(row);
            if (chans.empty()) {
                out.push_back({rowname, counter(row / "ce_count"), counter(row / "ue_count")});
                continue;
            }
            for (unsigned long j : chans) {
                std::string ch = "ch" + std::to_string(j);
                std::string name = label(row / (ch + "_dimm_label"));
                if (name.empty()) name = rowname + "/" + ch;
                out.push_back({name, counter(row / (ch + "_ce_count")), 0});
            }
            noinfo.ue += counter(row / "ue_count");
        }
    }
    out.push_back(noinfo);
}

void put32(std::vector<uint8_t> &b, size_t index, uint32_t v) {
    std::memcpy(b.data() + index * KSTAT_NAMED_SIZE + KSTAT_NAMED_VALUE_OFFSET, &v, sizeof v);
}
void put64(std::vector<uint8_t> &b, size_t index, uint64_t v) {
    std::memcpy(b.data() + index * KSTAT_NAMED_SIZE + KSTAT_NAMED_VALUE_OFFSET, &v, sizeof v);
}

}  // namespace

bool EdacKstat::present() {
    try {
        return !numbered(host_.host_path(EDAC_MC), "mc").empty();
    } catch (...) {
        return false;  // no memory to look: not served this time
    }
}

KstatCtl *EdacKstat::open() {
    decltype(numbered(std::string(), "")) mcs;
    try {
        mcs = numbered(host_.host_path(EDAC_MC), "mc");
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    if (mcs.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    auto *ctl = new (std::nothrow) Ctl;
    if (ctl == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        for (auto &[n, dir] : mcs) read_controller(n, dir, ctl->modules);
        if (ctl->modules.size() > static_cast<size_t>(INT32_MAX)) ctl->modules.resize(INT32_MAX);
        const auto count = static_cast<uint32_t>(ctl->modules.size());

        auto &info = ctl->stats.emplace_back();
        info.module = "unix";
        info.inst = 0;
        info.name = "ecc-info";
        info.block.assign(3 * KSTAT_NAMED_SIZE, 0);
        put32(info.block, 0, 2);      // layout version
        put32(info.block, 1, count);  // capacity
        put32(info.block, 2, count);  // entries
        for (size_t i = 0; i < ctl->modules.size(); ++i) {
            const Module &m = ctl->modules[i];
            auto &s = ctl->stats.emplace_back();
            s.module = "mm";
            s.inst = static_cast<int>(i);
            s.name = "ecc-info";
            s.block.assign(4 * KSTAT_NAMED_SIZE, 0);
            const char *p = m.name.c_str();
            std::memcpy(s.block.data() + KSTAT_NAMED_VALUE_OFFSET, &p, sizeof p);
            put64(s.block, 1, m.ce);
            put64(s.block, 2, m.ue);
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
