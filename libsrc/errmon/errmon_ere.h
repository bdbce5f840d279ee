// errmon_ere.h - POSIX extended expressions (bytes, C locale) in the
// matching engine's terms: the engine's pattern for one, and the literals
// that its every match must hold.  Pure functions over text; the index of
// a monitor's keys (errmon_keyindex.h) is built from them.
#ifndef VIRADODE_ERRMON_ERE_H
#define VIRADODE_ERRMON_ERE_H

#include <string>
#include <vector>

// The engine's pattern for a POSIX extended expression (bytes, C locale): it
// matches wherever the expression matches within a line; false when no such
// translation is known.  relax: counts become unbounded repetitions (a
// wider pattern the engine takes more easily).
bool em_ere_to_engine(const std::string &ere, std::string &out, bool relax);

// Literals that every match of a POSIX extended expression must hold, in
// their order (none when none is known).
std::vector<std::string> em_ere_required_literals(const std::string &ere);

// Whether a POSIX extended expression is one literal (its bytes to out).
bool em_ere_literal(const std::string &ere, std::string &out);

// Append byte c to an engine pattern as a literal (escaped unless it is a
// letter, a digit or a space).
void em_engine_put_byte(std::string &out, unsigned char c);

#endif
