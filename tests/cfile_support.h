// cfile_support.h - helpers of the configuration-file tests: temporary
// files, name copies through the host's allocator, releasing a loaded
// record, and reading a record's groups back as strings.
#ifndef VIRADODE_TESTS_CFILE_SUPPORT_H
#define VIRADODE_TESTS_CFILE_SUPPORT_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errmon_int.h"
#include "host.h"
#include "krotest.h"

namespace cftest {

namespace fs = std::filesystem;
using Groups = std::vector<std::vector<std::string>>;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "viradode-cfile-XXXXXX").string();
        char *p = mkdtemp(tmpl.data());
        if (p == nullptr) std::abort();
        path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }
    std::string write(const std::string &name, const std::string &content) const {
        fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    fs::path path_;
};

// A private copy of a name, as kro_reg_err_monitor hands it to the loader.
inline char *copy_name(const std::string &s) {
    auto *d = static_cast<char *>(vhost::host().mem_alloc(s.size() + 1));
    if (d != nullptr) std::memcpy(d, s.c_str(), s.size() + 1);
    return d;
}

inline void free_groups(char ***list) {
    if (list == nullptr) return;
    for (char ***g = list; *g != nullptr; ++g) {
        for (char **s = *g; *s != nullptr; ++s) vhost::host().mem_free(*s);
        vhost::host().mem_free(*g);
    }
    vhost::host().mem_free(list);
}

// Release a record returned by get_load_cfile, its name included.
inline void free_record(cfkeys_t *cf) {
    if (cf == nullptr) return;
    free_groups(cf->cf_keywords);
    free_groups(cf->cf_regex_keys);
    vhost::host().mem_free(cf->cf_name);
    vhost::host().mem_free(cf);
}

inline Groups groups_of(char ***list) {
    Groups out;
    if (list == nullptr) return out;
    for (char ***g = list; *g != nullptr; ++g) {
        out.emplace_back();
        for (char **s = *g; *s != nullptr; ++s) out.back().emplace_back(*s);
    }
    return out;
}

struct Message {
    int level;
    std::string text;
};

inline std::vector<Message> captured() {
    std::vector<Message> out;
    for (size_t i = 0; i < krotest_captured_count(); ++i)
        out.push_back({krotest_captured_level(i), krotest_captured_text(i)});
    return out;
}

}  // namespace cftest

#endif
