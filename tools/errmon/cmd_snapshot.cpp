// errmon snapshot [--json] [--root DIR]: print the current ECC snapshot of
// this machine as a table of its memory modules and their counters, with
// the totals (--json: one JSON object, see ecc_format.h).  Where the
// machine is not served, or the snapshot cannot be taken, the library has
// said why (through the harness, on stderr) and the exit status is 1.
//
// --root DIR reads the host's files (EDAC under sys/) below DIR instead of
// "/", for a copy of another machine's tree.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "ecc_format.h"
#include "output.h"
#include "host.h"
#include "linux_host.h"
#include "viradode.h"

namespace {

int run(int argc, char **argv);

errmon::Command snapshot("snapshot", "snapshot [--json] [--root DIR]",
                         "Print the current memory-ECC snapshot: a table of the memory modules and their\n"
                         "corrected and uncorrected counts, with the totals.\n"
                         "\n"
                         "Options:\n"
                         "  -j, --json             one JSON object (see errmon(1))\n"
                         "      --root=DIR         read /sys below DIR (a copy of another machine)\n",
                         run);

int run(int argc, char **argv) {
    std::unique_ptr<vhost::LinuxHost> rooted;
    bool json = false;
    enum { kRoot = 0x100 };
    errmon::ParseResult pr = errmon::parse_options(
        argc, argv, snapshot, "j", {{"json", no_argument, nullptr, 'j'}, {"root", required_argument, nullptr, kRoot}},
        [&](int c, const char *arg) {
            if (c == 'j') json = true;
            else rooted = std::make_unique<vhost::LinuxHost>(arg);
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
    std::fputs(errmon::format_ecc_snapshot(ei, json).c_str(), stdout);
    kro_free_ecc_info(ei);
    vhost::set_host(nullptr);
    return errmon::finish_stdout();
}

}  // namespace
