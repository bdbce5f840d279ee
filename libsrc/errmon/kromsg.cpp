// Message lookup and composition shared by the monitor and snapshot modules.
#include "kromsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host.h"
#include "krotest.h"
#include "viradode.h"

namespace kromsg {

// The descriptor is published once, with release order, by the one open
// that succeeds; every thread reads it with acquire order.
namespace {
std::mutex catalog_lock;
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);
}  // namespace

void open_catalog(const char *name) {
    if (__atomic_load_n(&kro_em_catd, __ATOMIC_ACQUIRE) != kNoCatalog) return;
    std::lock_guard<std::mutex> g(catalog_lock);
    if (__atomic_load_n(&kro_em_catd, __ATOMIC_ACQUIRE) != kNoCatalog) return;
    nl_catd d = vhost::host().cat_open(name, NL_CAT_LOCALE);
    if (d != kNoCatalog) __atomic_store_n(&kro_em_catd, d, __ATOMIC_RELEASE);
}

const char *lookup(int id, const char *dflt) {
    nl_catd d = __atomic_load_n(&kro_em_catd, __ATOMIC_ACQUIRE);
    return vhost::host().cat_gets(d, KRO_EM_MSG_SET, id, dflt);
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
