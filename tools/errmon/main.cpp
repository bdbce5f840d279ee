// errmon - watch this machine for hardware errors with the error-monitor
// library, run a command under watch, inspect ECC snapshots and match
// messages offline.
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

int main(int argc, char **argv) {
    using namespace errmon;
    install_output_signals();
    if (argc >= 2) {
        std::string a = argv[1];
        if (a == "--help" || a == "-h") return print_usage();
        if (a == "--version" || a == "-V") return print_version();
        if (a == "help") {
            if (argc < 3) return print_usage();
            const Command *c = find_command(argv[2]);
            if (c == nullptr) return usage_error(std::string("unknown command '") + argv[2] + "'");
            return print_command_help(*c);
        }
    }
    // A first argument that is an option (or none at all) selects watch.
    std::string name = "watch";
    int first = 1;
    if (argc >= 2 && argv[1][0] != '-') {
        name = argv[1];
        first = 2;
    }
    const Command *c = find_command(name);
    if (c == nullptr) return usage_error("unknown command '" + name + "'");
    set_current_command(name);
    std::string argv0 = "errmon " + name;
    std::vector<char *> args;
    args.push_back(argv0.data());
    for (int i = first; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return c->run(static_cast<int>(args.size() - 1), args.data());
}
