// commands.h - subcommands of errmon.  Each cmd_*.cpp registers its own with
// a static Command object.
#ifndef ERRMON_COMMANDS_H
#define ERRMON_COMMANDS_H

#include <string>
#include <vector>

namespace errmon {

using Args = std::vector<std::string>;

struct Command {
    // name: the first argument that selects it ("" for the default, which
    // runs when no subcommand is named); usage: one line for --help.
    Command(const char *name, const char *usage, int (*run)(const Args &args));
    const char *name;
    const char *usage;
    int (*run)(const Args &args);
};

// Print "errmon: <text>" to stderr and return the exit status 2.
int usage_error(const std::string &text);

}  // namespace errmon

#endif
