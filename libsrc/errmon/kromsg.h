// kromsg.h - looking up and emitting the library's messages.
//
// Every text is looked up in the catalog "viradode.msg" (set 1) by id with a
// built-in default, and handed to the harness's kro_message with a level.
// Texts with placeholders are composed into a 1024-byte buffer first and
// passed as the only value of "%s", so nothing in a path or an error text is
// read as a placeholder.
#ifndef VIRADODE_KROMSG_H
#define VIRADODE_KROMSG_H

#include <cstddef>

namespace kromsg {

inline constexpr size_t COMPOSE_SIZE = 1024;

// Open the catalog where it is not open yet (a failed open is tried again
// next time).  Safe while other threads look texts up.
void open_catalog(const char *name);

// Catalog text for id (the default when the catalog is not open or lacks it).
const char *lookup(int id, const char *dflt);

// A text without placeholders: the looked-up text is the format itself.
void emit_plain(int id, int level, const char *dflt);

// A text with placeholders: composed (cut to 1023 bytes) and emitted as "%s".
void emit(int id, int level, const char *dflt, ...);

// Compose the looked-up text of id with the values into buf (size bytes,
// cut and NUL-terminated).  Returns buf.
char *compose(char *buf, size_t size, int id, const char *dflt, ...);

// The host's text for an error number (thread-safe).
const char *error_text(int err, char *buf, size_t size);

}  // namespace kromsg

#endif
