// commands.h - subcommands of errmon and the command-line conventions they
// share.  Each cmd_*.cpp registers its own with a static Command object.
#ifndef ERRMON_COMMANDS_H
#define ERRMON_COMMANDS_H

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

namespace errmon {

// Exit statuses common to every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a run-time failure (message printed)
inline constexpr int kExitUsage = 2;    // a usage error or a refused configuration

struct Command {
    // name: the word that selects it; synopsis: its usage line(s) after
    // "errmon "; help: the option list printed by "errmon NAME --help".
    // run gets argv[0] = "errmon NAME" and the arguments after the name.
    Command(const char *name, const char *synopsis, const char *help, int (*run)(int argc, char **argv));
    const char *name;
    const char *synopsis;
    const char *help;
    int (*run)(int argc, char **argv);
};

// "errmon: [<cmd>: ]<text>" and the pointer to --help on stderr; returns 2.
int usage_error(const std::string &text);
// "errmon: <text>" on stderr (a refused configuration); returns 2.
int refuse(const std::string &text);
// "errmon: <text>" on stderr; returns 1.
int failure(const std::string &text);

// The command registered under name, or null.
const Command *find_command(const std::string &name);
// The list of commands on stdout: 0, or 1 on a write error.
int print_usage();
void set_current_command(const std::string &name);

// The command being run ("" before one is selected), for messages.
const std::string &current_command();

// Print "errmon <name> --help" text to stdout; 0, or 1 on a write error.
int print_command_help(const Command &c);
int print_version();

// getopt_long over argv[1..] with the table given, which must not contain
// 'h' and 'V' (added here: --help, --version).  shortopts may begin with
// '+' (stop at the first operand).  on_option(code, optarg) returns 0 to go
// on or an exit status to stop with.  Unknown, ambiguous and malformed
// options become a usage error naming the option.  The result holds the
// arguments after the options, or done with the status to exit with (after
// --help, --version, a usage error or a non-zero on_option).
struct ParseResult {
    int status = 0;     // exit status when done is true
    bool done = false;  // stop now (help, version, usage error, or on_option's status)
    std::vector<std::string> operands;
};
ParseResult parse_options(int argc, char **argv, const Command &cmd, const char *shortopts,
                          std::vector<option> longopts,
                          const std::function<int(int code, const char *arg)> &on_option);

// Whole decimal number in [lo, hi]; false when text is anything else.
bool parse_number(const char *text, long long lo, long long hi, long long *out);

}  // namespace errmon

#endif
