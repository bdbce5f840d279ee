// libFuzzer target: the configuration-file loader on arbitrary file
// contents.  Each input is written to a temporary file and loaded with the
// simulated host installed; the record must be well formed and, once
// released, leave no allocation behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "errmon_int.h"
#include "host.h"
#include "krotest.h"
#include "sim_host.h"

namespace {

std::string g_path;
vhost::SimHost *g_sim = nullptr;

void remove_input() {
    if (!g_path.empty()) std::remove(g_path.c_str());
}

void free_list(char ***list) {
    for (char ***g = list; *g != nullptr; ++g) {
        for (char **s = *g; *s != nullptr; ++s) vhost::host().mem_free(*s);
        vhost::host().mem_free(*g);
    }
    vhost::host().mem_free(list);
}

// Every group holds at least one string, none of them empty, and no string
// is longer than a piece of the file.
void check_list(char ***list) {
    if (list == nullptr) std::abort();
    for (char ***g = list; *g != nullptr; ++g) {
        if ((*g)[0] == nullptr) std::abort();
        for (char **s = *g; *s != nullptr; ++s) {
            size_t n = std::strlen(*s);
            if (n == 0 || n > 1020) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static vhost::SimHostScope scope;  // installed for the life of the process
    g_sim = &*scope;
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "viradode-fuzz-cfile-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    close(fd);
    g_path = tmpl;
    std::atexit(remove_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    krotest_capture_start();  // keeps the messages off stderr, drops the last input's
    long before = g_sim->live_allocs();
    auto *name = static_cast<char *>(vhost::host().mem_alloc(g_path.size() + 1));
    std::memcpy(name, g_path.c_str(), g_path.size() + 1);
    cfkeys_t *cf = get_load_cfile(name);
    if (cf == nullptr || cf->cf_name != name) std::abort();  // a readable file always loads
    check_list(cf->cf_keywords);
    check_list(cf->cf_regex_keys);
    free_list(cf->cf_keywords);
    free_list(cf->cf_regex_keys);
    vhost::host().mem_free(cf->cf_name);
    vhost::host().mem_free(cf);
    if (g_sim->live_allocs() != before) std::abort();
    return 0;
}
