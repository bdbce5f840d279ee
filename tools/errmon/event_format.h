// event_format.h - one line of text per monitor event, plain or JSON.
//
// Plain:  gen key="ecc" file=- msg="kern.err: EDAC MC0: 1 CE ..."
//         ecc key=- file=- msg=- total=3 modules: "MC0"=2 "MC1"=1
//   Strings are quoted; '"', '\\' and control characters are written as C
//   escapes (\n, \t, \xNN), so that an event stays on one line.  A missing
//   string is "-".  With three counters per module: name=a/b/c.
// JSON:   {"type":"gen","key":"ecc","file":null,"msg":"...","ecc":null}
//         "ecc": {"total":3,"modules":[{"name":"MC0","counts":[2]}],
//                 "fma_events":[{"class":"ereport.cpu...","ena":"17"}]}
//   A fault event's pairs are written in order (plain: event: name=value ...).
//   Control characters are escaped, bytes that are not valid UTF-8 become
//   U+FFFD, each on its own.
#ifndef ERRMON_EVENT_FORMAT_H
#define ERRMON_EVENT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "viradode.h"
#include "viradode_nvpair.h"

namespace errmon {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one.
inline size_t utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;  // no surrogates
    if (c == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// A JSON string literal, quotes included.
inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    out += "\"";
    return out;
}

// A plain quoted string with C escapes for '"', '\\' and control bytes.
inline std::string plain_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    out += "\"";
    return out;
}

inline const char *event_type_name(int type, char buf[16]) {
    if (type == KRO_EM_GEN) return "gen";
    if (type == KRO_EM_ECC) return "ecc";
    std::snprintf(buf, 16, "%d", type);
    return buf;
}

// The per-module counters of a snapshot: one entry per named module.
struct ModuleCount {
    std::string name;
    std::vector<uint64_t> counts;
};

inline std::vector<ModuleCount> snapshot_modules(const kro_ecc_info_t *ei) {
    std::vector<ModuleCount> out;
    if (ei == nullptr) return out;
    if (ei->ei_qor4m_tab != nullptr) {
        for (int i = 0; i < KRO_QOR4M_NENT; ++i) {
            const qor4m_ce_entry_t &e = ei->ei_qor4m_tab[i];
            if (e.ce_name[0] == '\0') continue;
            out.push_back({std::string(e.ce_name, strnlen(e.ce_name, sizeof e.ce_name)), {e.ce_count}});
        }
    }
    auto add3 = [&](const char *name, size_t name_max, auto c0, auto c1, auto c2) {
        if (name[0] == '\0') return;
        out.push_back({std::string(name, strnlen(name, name_max)),
                       {static_cast<uint64_t>(c0), static_cast<uint64_t>(c1), static_cast<uint64_t>(c2)}});
    };
    for (uint32_t i = 0; ei->ei_qor4u_tab1 != nullptr && i < ei->ei_nent; ++i) {
        const qor4u_ce_entry_v1_t &e = ei->ei_qor4u_tab1[i];
        add3(e.ce_name, sizeof e.ce_name, e.ce_cnt[0], e.ce_cnt[1], e.ce_cnt[2]);
    }
    for (uint32_t i = 0; ei->ei_qor4u_tab2 != nullptr && i < ei->ei_nent; ++i) {
        const qor4u_ce_entry_v2_t &e = ei->ei_qor4u_tab2[i];
        add3(e.ce_name, sizeof e.ce_name, e.ce_cnt[0], e.ce_cnt[1], e.ce_cnt[2]);
    }
    for (uint32_t i = 0; ei->ei_kstat_tab != nullptr && i < ei->ei_nent; ++i) {
        kstat_ce_entry_t e;
        std::memcpy(&e, &ei->ei_kstat_tab[i], sizeof e);
        uint64_t c[3];
        std::memcpy(c, reinterpret_cast<const char *>(&e) + offsetof(kstat_ce_entry_t, ce_cnt), sizeof c);
        add3(e.ce_name, sizeof e.ce_name, c[0], c[1], c[2]);
    }
    return out;
}

inline size_t snapshot_fma_events(const kro_ecc_info_t *ei) {
    size_t n = 0;
    if (ei != nullptr && ei->ei_fma_events != nullptr)
        while (ei->ei_fma_events[n] != nullptr) ++n;
    return n;
}

// The pairs of a fault event in order, as (name, value) texts; nested lists
// are rendered as {name=value ...}.
inline void nvlist_pairs(const nvlist_t *nvl, std::vector<std::pair<std::string, std::string>> &out,
                         int depth = 0) {
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
        std::string v;
        uint64_t u = 0;
        const char *sv = nullptr;
        nvlist_t *inner = nullptr;
        if (nvpair_value_uint64(p, &u) == 0) {
            v = std::to_string(u);
        } else if (nvpair_value_string(p, &sv) == 0) {
            v = sv;
        } else if (nvpair_value_nvlist(p, &inner) == 0 && depth < 8) {
            std::vector<std::pair<std::string, std::string>> sub;
            nvlist_pairs(inner, sub, depth + 1);
            v = "{";
            for (size_t i = 0; i < sub.size(); ++i) {
                if (i > 0) v += ' ';
                v += sub[i].first;
                v += '=';
                v += sub[i].second;
            }
            v += '}';
        }
        out.emplace_back(nvpair_name(p), v);
    }
}

// One line (without the newline) for an event.  Built by appending only.
inline std::string format_event(const em_event_t *ev, bool json) {
    char tbuf[16];
    const char *type = event_type_name(ev->ev_type, tbuf);
    const kro_ecc_info_t *ei = ev->ev_ecc_info;
    std::vector<ModuleCount> modules = snapshot_modules(ei);
    std::string out;
    if (json) {
        auto str = [&out](const char *s) {
            if (s != nullptr) out += json_string(s);
            else out += "null";
        };
        out += "{\"type\":";
        out += json_string(type);
        out += ",\"key\":";
        str(ev->ev_key);
        out += ",\"file\":";
        str(ev->ev_cfname);
        out += ",\"msg\":";
        str(ev->ev_msg);
        out += ",\"ecc\":";
        if (ei == nullptr) {
            out += "null}";
            return out;
        }
        out += "{\"total\":";
        out += std::to_string(ei->ei_total);
        out += ",\"modules\":[";
        for (size_t i = 0; i < modules.size(); ++i) {
            if (i > 0) out += ',';
            out += "{\"name\":";
            out += json_string(modules[i].name);
            out += ",\"counts\":[";
            for (size_t k = 0; k < modules[i].counts.size(); ++k) {
                if (k > 0) out += ',';
                out += std::to_string(modules[i].counts[k]);
            }
            out += "]}";
        }
        out += "],\"fma_events\":[";
        for (size_t i = 0, n = snapshot_fma_events(ei); i < n; ++i) {
            if (i > 0) out += ',';
            std::vector<std::pair<std::string, std::string>> pairs;
            nvlist_pairs(ei->ei_fma_events[i], pairs);
            out += '{';
            for (size_t k = 0; k < pairs.size(); ++k) {
                if (k > 0) out += ',';
                out += json_string(pairs[k].first.c_str());
                out += ':';
                out += json_string(pairs[k].second.c_str());
            }
            out += '}';
        }
        out += "]}}";
        return out;
    }
    auto str = [&out](const char *s) {
        if (s != nullptr) out += plain_string(s);
        else out += '-';
    };
    out += type;
    out += " key=";
    str(ev->ev_key);
    out += " file=";
    str(ev->ev_cfname);
    out += " msg=";
    str(ev->ev_msg);
    if (ei != nullptr) {
        out += " total=";
        out += std::to_string(ei->ei_total);
        if (!modules.empty()) {
            out += " modules:";
            for (auto &m : modules) {
                out += ' ';
                out += plain_string(m.name);
                out += '=';
                for (size_t k = 0; k < m.counts.size(); ++k) {
                    if (k > 0) out += '/';
                    out += std::to_string(m.counts[k]);
                }
            }
        }
        for (size_t i = 0, n = snapshot_fma_events(ei); i < n; ++i) {
            std::vector<std::pair<std::string, std::string>> pairs;
            nvlist_pairs(ei->ei_fma_events[i], pairs);
            out += " event:";
            for (auto &[name, value] : pairs) {
                out += ' ';
                out += name;
                out += '=';
                out += plain_string(value.c_str());
            }
        }
    }
    return out;
}

}  // namespace errmon

#endif
