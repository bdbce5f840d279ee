// errmon delta [--json] [--root DIR] SECONDS: take a memory-ECC snapshot,
// wait, take another and print what changed per memory module (or the new
// fault events); the forms are in ecc_format.h.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "ecc_format.h"
#include "output.h"
#include "linux_host.h"
#include "viradode.h"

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

int take_delta(unsigned long seconds, bool json);

int run(int argc, char **argv);

errmon::Command delta("delta", "delta [--json] [--root DIR] SECONDS",
                      "Take a memory-ECC snapshot, wait SECONDS (0 to 86400), take another and print\n"
                      "what changed per memory module (or the new fault events).\n"
                      "\n"
                      "Options:\n"
                      "  -j, --json             one JSON object (see errmon(1))\n"
                      "      --root=DIR         read /sys below DIR (a copy of another machine)\n",
                      run);

int run(int argc, char **argv) {
    std::unique_ptr<vhost::LinuxHost> rooted;
    bool json = false;
    enum { kRoot = 0x100 };
    // A negative number is a bad SECONDS, not an option.
    errmon::ParseResult pr;
    if (argc == 2 && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9')
        pr.operands.emplace_back(argv[1]);
    else
        pr = errmon::parse_options(
            argc, argv, delta, "j", {{"json", no_argument, nullptr, 'j'}, {"root", required_argument, nullptr, kRoot}},
            [&](int c, const char *arg) {
                if (c == 'j') json = true;
                else rooted = std::make_unique<vhost::LinuxHost>(arg);
                return 0;
            });
    if (pr.done) return pr.status;
    const std::vector<std::string> &operands = pr.operands;
    if (operands.size() != 1) return errmon::usage_error("expected one argument, SECONDS");
    unsigned long seconds = 0;
    if (!parse_seconds(operands[0], &seconds))
        return errmon::usage_error("SECONDS must be a whole number from 0 to " +
                                   std::to_string(kMaxSeconds) + ", not '" + operands[0] + "'");
    if (rooted) vhost::set_host(rooted.get());
    int rc = take_delta(seconds, json);
    vhost::set_host(nullptr);
    return rc;
}

int take_delta(unsigned long seconds, bool json) {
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

    // Counter tables are compared entry by entry; fault events are what the
    // library's difference says is new.
    if (older->ei_fma_events == nullptr && newer->ei_fma_events == nullptr) {
        std::fputs(errmon::format_ecc_diff(errmon::ecc_diff(older, newer), json).c_str(), stdout);
    } else {
        kro_ecc_info_t *d = kro_get_delta_ecc_info(older, newer);
        std::fputs(errmon::format_ecc_events(d, json).c_str(), stdout);
        kro_free_ecc_info(d);
    }
    kro_free_ecc_info(older);
    kro_free_ecc_info(newer);
    return errmon::finish_stdout();
}

}  // namespace
