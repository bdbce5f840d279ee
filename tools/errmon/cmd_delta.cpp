// errmon delta SECONDS: take a memory-ECC snapshot, wait, take another and
// print what changed per memory module (or the new fault events).
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "output.h"
#include "viradode.h"
#include "viradode_nvpair.h"

namespace {

// Longest wait accepted: one day.
constexpr unsigned long kMaxSeconds = 86400;

// SECONDS: decimal digits only, at most kMaxSeconds.
bool parse_seconds(const std::string &s, unsigned long *out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v > kMaxSeconds) return false;
    *out = v;
    return true;
}

// Module name of a table entry, which need not be terminated in its field.
std::string entry_name(const char *name, size_t field) { return std::string(name, strnlen(name, field)); }

int print_qor4m(const kro_ecc_info_t *d) {
    int lines = 0;
    for (int i = 0; i < KRO_QOR4M_NENT; ++i) {
        const qor4m_ce_entry_t &e = d->ei_qor4m_tab[i];
        if (e.ce_name[0] == '\0' || e.ce_count == 0) continue;
        // Differences are taken modulo 2^32; read them as signed.
        std::printf("%-8s %+d\n", entry_name(e.ce_name, sizeof e.ce_name).c_str(),
                    static_cast<int32_t>(e.ce_count));
        ++lines;
    }
    return lines;
}

template <class Entry> int print_qor4u(const Entry *tab, uint32_t nent) {
    int lines = 0;
    for (uint32_t i = 0; i < nent; ++i) {
        const Entry &e = tab[i];
        if (e.ce_name[0] == '\0') continue;
        int16_t c[3];
        std::memcpy(c, e.ce_cnt, sizeof c);
        if (c[0] == 0 && c[1] == 0 && c[2] == 0) continue;
        std::printf("%s %+d %+d %+d\n", entry_name(e.ce_name, sizeof e.ce_name).c_str(), c[0], c[1], c[2]);
        ++lines;
    }
    return lines;
}

int print_kstat(const kro_ecc_info_t *d) {
    int lines = 0;
    for (uint32_t i = 0; i < d->ei_nent; ++i) {
        const kstat_ce_entry_t &e = d->ei_kstat_tab[i];
        uint64_t c[3];
        std::memcpy(c, e.ce_cnt, sizeof c);
        if (c[0] == 0 && c[1] == 0 && c[2] == 0) continue;
        std::string name = entry_name(e.ce_name, sizeof e.ce_name);
        std::printf("%s %+" PRId64 " %+" PRId64 " %+" PRId64 "\n", name.empty() ? "(unnamed)" : name.c_str(),
                    static_cast<int64_t>(c[0]), static_cast<int64_t>(c[1]), static_cast<int64_t>(c[2]));
        ++lines;
    }
    return lines;
}

int print_events(const kro_ecc_info_t *d) {
    int lines = 0;
    for (int i = 0; i < d->ei_total && d->ei_fma_events[i] != nullptr; ++i) {
        const char *cls = nullptr;
        uint64_t ena = 0;
        if (nvlist_lookup_string(d->ei_fma_events[i], "class", &cls) != 0) cls = "(no class)";
        nvlist_lookup_uint64(d->ei_fma_events[i], "ena", &ena);
        std::printf("%s ena 0x%" PRIx64 "\n", cls, ena);
        ++lines;
    }
    return lines;
}

int run(int argc, char **argv);

errmon::Command delta("delta", "delta SECONDS",
                      "Take a memory-ECC snapshot, wait SECONDS (0 to 86400), take another and print\n"
                      "what changed per memory module (or the new fault events).\n",
                      run);

int run(int argc, char **argv) {
    // A negative number is a bad SECONDS, not an option.
    bool negative = argc == 2 && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9';
    errmon::ParseResult pr;
    if (negative) pr.operands.emplace_back(argv[1]);
    else pr = errmon::parse_options(argc, argv, delta, "", {}, [](int, const char *) { return 0; });
    if (pr.done) return pr.status;
    const std::vector<std::string> &args = pr.operands;
    if (args.size() != 1) return errmon::usage_error("expected one argument, SECONDS");
    unsigned long seconds = 0;
    if (!parse_seconds(args[0], &seconds))
        return errmon::usage_error("SECONDS must be a whole number from 0 to " +
                                   std::to_string(kMaxSeconds) + ", not '" + args[0] + "'");

    kro_ecc_info_t *older = kro_get_ecc_info();
    if (older == nullptr) {
        std::fprintf(stderr, "errmon: no memory ECC snapshot available on this machine\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kro_ecc_info_t *newer = kro_get_ecc_info();
    if (newer == nullptr) {
        kro_free_ecc_info(older);
        std::fprintf(stderr, "errmon: the second memory ECC snapshot failed\n");
        return 1;
    }

    kro_ecc_info_t *d = kro_get_delta_ecc_info(older, newer);
    kro_free_ecc_info(older);
    kro_free_ecc_info(newer);
    if (d == nullptr) {
        std::printf("no change\n");
        return errmon::finish_stdout();
    }
    int lines;
    bool events = d->ei_fma_events != nullptr;
    if (events) lines = print_events(d);
    else if (d->ei_qor4m_tab != nullptr) lines = print_qor4m(d);
    else if (d->ei_qor4u_tab1 != nullptr) lines = print_qor4u(d->ei_qor4u_tab1, d->ei_nent);
    else if (d->ei_qor4u_tab2 != nullptr) lines = print_qor4u(d->ei_qor4u_tab2, d->ei_nent);
    else if (d->ei_kstat_tab != nullptr) lines = print_kstat(d);
    else lines = 0;

    if (events) {
        if (lines == 0) std::printf("no change\n");
        else std::printf("%d new event%s\n", lines, lines == 1 ? "" : "s");
    } else if (lines == 0 && d->ei_total == 0) {
        std::printf("no change\n");
    } else {
        std::printf("total %+d\n", d->ei_total);
    }
    kro_free_ecc_info(d);
    return errmon::finish_stdout();
}

}  // namespace
