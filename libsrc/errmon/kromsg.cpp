// Message lookup and composition shared by the monitor and snapshot modules.
#include "kromsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "krotest.h"
#include "viradode.h"

namespace kromsg {

const char *lookup(int id, const char *dflt) {
    return vhost::host().cat_gets(kro_em_catd, KRO_EM_MSG_SET, id, dflt);
}

void emit_plain(int id, int level, const char *dflt) {
    // The catalog text is used as the format itself, as the harness expects;
    // these texts carry no placeholder.
    const char *text = lookup(id, dflt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    kro_message(0, level, 0, 0, text);
#pragma GCC diagnostic pop
}

static char *vcompose(char *buf, size_t size, int id, const char *dflt,
                      va_list ap) {
    const char *fmt = lookup(id, dflt);
    if (size == 0) return buf;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(buf, size, fmt, ap);
#pragma GCC diagnostic pop
    if (n < 0) buf[0] = '\0';
    return buf;
}

char *compose(char *buf, size_t size, int id, const char *dflt, ...) {
    va_list ap;
    va_start(ap, dflt);
    vcompose(buf, size, id, dflt, ap);
    va_end(ap);
    return buf;
}

void emit(int id, int level, const char *dflt, ...) {
    char buf[COMPOSE_SIZE];
    va_list ap;
    va_start(ap, dflt);
    vcompose(buf, sizeof buf, id, dflt, ap);
    va_end(ap);
    kro_message(0, level, 0, 0, "%s", buf);
}

const char *error_text(int err, char *buf, size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(err, buf, size);
#else
    if (strerror_r(err, buf, size) != 0) std::snprintf(buf, size, "Error %d", err);
    return buf;
#endif
}

}  // namespace kromsg
