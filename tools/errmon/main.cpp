// errmon - watch this machine for hardware errors with the error-monitor
// library, and inspect its snapshots.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "commands.h"

namespace errmon {

namespace {
std::map<std::string, const Command *> &commands() {
    static std::map<std::string, const Command *> m;
    return m;
}

void print_usage(FILE *out) {
    std::fprintf(out, "usage:\n");
    for (auto &[name, c] : commands()) std::fprintf(out, "  errmon %s\n", c->usage);
}
}  // namespace

Command::Command(const char *n, const char *u, int (*r)(const Args &)) : name(n), usage(u), run(r) {
    commands()[n] = this;
}

int usage_error(const std::string &text) {
    std::fprintf(stderr, "errmon: %s\n", text.c_str());
    std::fprintf(stderr, "run 'errmon --help' for usage\n");
    return 2;
}

}  // namespace errmon

int main(int argc, char **argv) {
    using namespace errmon;
    Args args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        print_usage(stdout);
        return 0;
    }
    std::string name;
    if (!args.empty() && commands().count(args[0]) != 0 && !args[0].empty()) {
        name = args[0];
        args.erase(args.begin());
    }
    auto it = commands().find(name);
    if (it == commands().end()) {
        if (args.empty()) return usage_error("no command given");
        return usage_error("unknown command '" + args[0] + "'");
    }
    return it->second->run(args);
}
