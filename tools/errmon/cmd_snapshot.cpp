// errmon snapshot [--root DIR]: print the current ECC snapshot of this
// machine as a table of its memory modules and their counters, with the
// total.  Where the machine is not served, or the snapshot cannot be taken,
// the library has said why (through the harness, on stderr) and the exit
// status is 1.
//
// --root DIR reads the host's files (EDAC under sys/) below DIR instead of
// "/", for a copy of another machine's tree.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "output.h"
#include "host.h"
#include "linux_host.h"
#include "viradode.h"
#include "viradode_nvpair.h"

namespace {

std::string field(const char *p, size_t size) { return std::string(p, strnlen(p, size)); }

void print_qor4m(const kro_ecc_info_t *ei) {
    std::printf("%-12s %12s\n", "MODULE", "COUNT");
    for (size_t i = 0; i < KRO_QOR4M_NENT; ++i) {
        const qor4m_ce_entry_t &e = ei->ei_qor4m_tab[i];
        if (e.ce_name[0] == '\0') continue;
        std::printf("%-12s %12" PRIu32 "\n", field(e.ce_name, sizeof e.ce_name).c_str(),
                    static_cast<uint32_t>(e.ce_count));
    }
}

void print_qor4u(const void *tab, size_t esz, uint32_t nent) {
    std::printf("%-40s %8s %8s %8s\n", "MODULE", "CNT0", "CNT1", "CNT2");
    const char *t = static_cast<const char *>(tab);
    for (size_t i = 0; i < nent; ++i) {
        const char *e = t + i * esz;
        if (e[0] == '\0') continue;
        int16_t c[3];
        std::memcpy(c, e + 60, sizeof c);
        std::printf("%-40s %8d %8d %8d\n", field(e, 60).c_str(), c[0], c[1], c[2]);
    }
}

void print_kstat(const kro_ecc_info_t *ei) {
    std::printf("%-40s %12s %12s %12s\n", "MODULE", "CORRECTED", "UNCORRECTED", "OTHER");
    const char *t = reinterpret_cast<const char *>(ei->ei_kstat_tab);
    for (size_t i = 0; i < ei->ei_nent; ++i) {
        const char *e = t + i * sizeof(kstat_ce_entry_t);
        uint64_t c[3];
        std::memcpy(c, e + 60, sizeof c);
        if (e[0] == '\0' && c[0] == 0 && c[1] == 0 && c[2] == 0) continue;
        std::printf("%-40s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 "\n", field(e, 60).c_str(), c[0],
                    c[1], c[2]);
    }
}

void print_events(const kro_ecc_info_t *ei) {
    int n = 0;
    for (nvlist_t **p = ei->ei_fma_events; p != nullptr && *p != nullptr; ++p) {
        const char *cls = nullptr;
        uint64_t ena = 0;
        if (nvlist_lookup_string(*p, "class", &cls) != 0) cls = "?";
        bool has_ena = nvlist_lookup_uint64(*p, "ena", &ena) == 0;
        std::printf("event %d: %s", ++n, cls);
        if (has_ena) std::printf(" ena 0x%" PRIx64, ena);
        std::printf("\n");
    }
    if (n == 0) std::printf("no memory-error events\n");
}

int run(int argc, char **argv);

errmon::Command snapshot("snapshot", "snapshot [--root DIR]",
                         "Print the current memory-ECC snapshot: a table of the memory modules and their\n"
                         "counters, with the total.\n"
                         "\n"
                         "Options:\n"
                         "      --root=DIR         read /sys below DIR (a copy of another machine)\n",
                         run);

int run(int argc, char **argv) {
    std::unique_ptr<vhost::LinuxHost> rooted;
    enum { kRoot = 0x100 };
    errmon::ParseResult pr = errmon::parse_options(argc, argv, snapshot, "", {{"root", required_argument, nullptr, kRoot}},
                                                   [&](int, const char *arg) {
                                                       rooted = std::make_unique<vhost::LinuxHost>(arg);
                                                       return 0;
                                                   });
    if (pr.done) return pr.status;
    if (!pr.operands.empty()) return errmon::usage_error("unexpected argument '" + pr.operands.front() + "'");
    if (rooted) vhost::set_host(rooted.get());

    kro_ecc_info_t *ei = kro_get_ecc_info();
    if (ei == nullptr) {
        vhost::set_host(nullptr);
        return 1;
    }
    if (ei->ei_qor4m_tab != nullptr) print_qor4m(ei);
    else if (ei->ei_qor4u_tab1 != nullptr) print_qor4u(ei->ei_qor4u_tab1, 66, ei->ei_nent);
    else if (ei->ei_qor4u_tab2 != nullptr) print_qor4u(ei->ei_qor4u_tab2, 68, ei->ei_nent);
    else if (ei->ei_kstat_tab != nullptr) print_kstat(ei);
    else print_events(ei);
    std::printf("total: %" PRId32 "\n", ei->ei_total);
    kro_free_ecc_info(ei);
    vhost::set_host(nullptr);
    return errmon::finish_stdout();
}

}  // namespace
