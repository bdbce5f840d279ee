// errmon's command registry and the command-line conventions every
// subcommand follows: getopt_long options, --help and --version, usage
// errors with exit status 2.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "commands.h"
#include "output.h"

#ifndef VIRADODE_VERSION
#define VIRADODE_VERSION "unknown"
#endif

namespace errmon {

namespace {
// The map lives inside the function so that it exists as soon as the first caller needs it.
// Command objects at namespace scope, such as delta, register while statics are still being
// initialised, and the order of that across source files is not fixed; a plain global map might
// not be constructed yet.
std::map<std::string, const Command *> &commands() {
    static std::map<std::string, const Command *> m;
    return m;
}

// Empty means that no subcommand has been chosen; usage_error then leaves the command name out of
// both its lines.
std::string g_current;
}  // namespace

const Command *find_command(const std::string &name) {
    auto it = commands().find(name);
    return it == commands().end() ? nullptr : it->second;
}

void set_current_command(const std::string &name) { g_current = name; }

int print_usage() {
    std::string text = "usage:\n";
    for (auto &[name, c] : commands()) {
        text += "  errmon ";
        text += c->synopsis;
        text += '\n';
    }
    text +=
        "  errmon --help | --version\n"
        "\n"
        "Without a command (or with options first), errmon watches: see 'errmon watch --help'.\n"
        "'errmon COMMAND --help' lists the options of each command; errmon(1) has the details.\n";
    return write_stdout_all(text);
}

// Constructing a Command registers it by address, so the object must live as long as the registry
// is used. A second command with the same name replaces the first.
Command::Command(const char *n, const char *s, const char *h, int (*r)(int, char **))
    : name(n), synopsis(s), help(h), run(r) {
    commands()[n] = this;
}

const std::string &current_command() { return g_current; }

// With "delta" current, the text "expected one argument, SECONDS" prints as "errmon: delta:
// expected one argument, SECONDS", followed by "Try 'errmon delta --help' for more information."
int usage_error(const std::string &text) {
    std::string who = g_current.empty() ? "errmon" : "errmon " + g_current;
    std::fprintf(stderr, "errmon: %s%s\nTry '%s --help' for more information.\n",
                 g_current.empty() ? "" : (g_current + ": ").c_str(), text.c_str(), who.c_str());
    return kExitUsage;
}

// Shares usage_error's exit status but prints neither the command name nor the --help hint.
int refuse(const std::string &text) {
    std::fprintf(stderr, "errmon: %s\n", text.c_str());
    return kExitUsage;
}

int failure(const std::string &text) {
    std::fprintf(stderr, "errmon: %s\n", text.c_str());
    return kExitFailure;
}

int print_command_help(const Command &c) {
    std::string text = "usage: errmon ";
    text += c.synopsis;
    text += "\n\n";
    text += c.help;
    text += "\n  -h, --help             this text\n  -V, --version          the version\n";
    return write_stdout_all(text);
}

int print_version() {
    return write_stdout_all(std::string("errmon (viradode) ") + VIRADODE_VERSION + "\n");
}

// Accepts plain decimal digits within lo..hi, both ends included. On false, *out keeps its old
// value.
bool parse_number(const char *text, long long lo, long long hi, long long *out) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll alone would let leading blanks and a sign through, so " 5", "+5" and "-5" are turned
    // away here.
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // On overflow strtoll returns LLONG_MAX, which would pass the range test when hi is that
    // large; only ERANGE tells the two apart. That is why errno is cleared first.
    if (errno == ERANGE || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// When done is set, the caller must return status at once, even if it is 0, as it can be after
// --help. Otherwise operands holds what is left after the options.
ParseResult parse_options(int argc, char **argv, const Command &cmd, const char *shortopts,
                          std::vector<option> longopts,
                          const std::function<int(int code, const char *arg)> &on_option) {
    ParseResult r;
    longopts.push_back({"help", no_argument, nullptr, 'h'});
    longopts.push_back({"version", no_argument, nullptr, 'V'});
    // getopt_long needs this all-zero entry to find the end of the table, and describe_long stops
    // at it too.
    longopts.push_back({nullptr, 0, nullptr, 0});
    // ':' first (after a '+'): a missing value returns ':' instead of '?'.
    std::string so;
    // getopt accepts '+' only in first place, so it is moved ahead of the ':'. "j" becomes ":hVj",
    // and "+j" would become "+:hVj".
    if (shortopts[0] == '+') {
        so = "+";
        ++shortopts;
    }
    so += ":hV";
    so += shortopts;

    // The long option an argument names, for messages: exact match first,
    // then the abbreviations getopt_long accepts.
    auto describe_long = [&](const char *arg, bool *ambiguous) -> const option * {
        std::string name = arg + 2;
        name = name.substr(0, name.find('='));
        const option *hit = nullptr;
        int n = 0;
        for (const option &o : longopts) {
            if (o.name == nullptr) break;
            // An exact name wins even if it is also a prefix of a longer one. *ambiguous is not
            // written on this path, so the caller must initialise it.
            if (name == o.name) return &o;
            if (std::strncmp(o.name, name.c_str(), name.size()) == 0) {
                hit = &o;
                ++n;
            }
        }
        *ambiguous = n > 1;
        return n == 1 ? hit : nullptr;
    };

    // Silences getopt's own messages, since the errors are reported through usage_error below.
    opterr = 0;
    optind = 0;  // a full reset of getopt's state
    for (;;) {
        int prev = optind == 0 ? 1 : optind;
        int c = getopt_long(argc, argv, so.c_str(), longopts.data(), nullptr);
        if (c == -1) break;
        // The argument getopt was looking at.
        const char *arg = prev < argc ? argv[prev] : "";
        bool is_long = std::strncmp(arg, "--", 2) == 0;
        if (c == 'h') {
            r.done = true;
            r.status = print_command_help(cmd);
            return r;
        }
        if (c == 'V') {
            r.done = true;
            r.status = print_version();
            return r;
        }
        if (c == '?' || c == ':') {
            r.done = true;
            if (is_long) {
                bool ambiguous = false;
                const option *o = describe_long(arg, &ambiguous);
                std::string name(arg);
                name = name.substr(0, name.find('='));
                // Once the name is known to be valid, '?' can only mean an unwanted value:
                // "--json=1" gives "takes no value", while a final "--root" returns ':' and gives
                // "needs a value".
                if (ambiguous) r.status = usage_error("option '" + name + "' is ambiguous");
                else if (o == nullptr) r.status = usage_error("unknown option '" + name + "'");
                else if (c == ':') r.status = usage_error("option '--" + std::string(o->name) + "' needs a value");
                else r.status = usage_error("option '--" + std::string(o->name) + "' takes no value");
            } else if (c == ':') {
                r.status = usage_error(std::string("option '-") + static_cast<char>(optopt) + "' needs a value");
            } else {
                r.status = usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            }
            return r;
        }
        // Options take effect in the order they are scanned, so earlier ones have already been
        // applied when a later one fails. A non-zero result becomes the exit status.
        if (int st = on_option(c, optarg); st != 0) {
            r.done = true;
            r.status = st;
            return r;
        }
    }
    // By default getopt_long moves operands behind the options: "delta 5 -j" becomes "delta -j 5"
    // with optind 2, leaving "5". With a leading '+' scanning stops at the first operand, and
    // everything from there on is kept, dashes included.
    for (int i = optind; i < argc; ++i) r.operands.emplace_back(argv[i]);
    return r;
}

}  // namespace errmon

