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
#include "host.h"
#include "linux_host.h"
#include "viradode.h"

namespace {

int run(const errmon::Args &args) {
    std::unique_ptr<vhost::LinuxHost> rooted;
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size()) {
            rooted = std::make_unique<vhost::LinuxHost>(args[++i]);
        } else if (args[i] == "--json") {
            json = true;
        } else {
            return errmon::usage_error("snapshot: unexpected argument '" + args[i] + "'");
        }
    }
    if (rooted) vhost::set_host(rooted.get());

    kro_ecc_info_t *ei = kro_get_ecc_info();
    if (ei == nullptr) {
        vhost::set_host(nullptr);
        return 1;
    }
    std::fputs(errmon::format_ecc_snapshot(ei, json).c_str(), stdout);
    kro_free_ecc_info(ei);
    vhost::set_host(nullptr);
    return 0;
}

errmon::Command snapshot("snapshot", "snapshot [--json] [--root DIR]   print the current ECC snapshot", run);

}  // namespace
