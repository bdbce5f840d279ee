// errmon's copies of monitor events and their renderings: see
// event_format.h.
#include "event_format.h"

#include <cstdio>
#include <cstring>

#include "console_kmsg.h"
#include "output.h"
#include "viradode_nvpair.h"

namespace errmon {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one.
size_t utf8_sequence(std::string_view s, size_t i) {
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

std::string field(const char *p, size_t size) { return std::string(p, strnlen(p, size)); }

void fault_pairs_into(const nvlist_t *nvl, Pairs &out, int depth) {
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
            Pairs sub;
            fault_pairs_into(inner, sub, depth + 1);
            v = "{";
            for (size_t i = 0; i < sub.size(); ++i) {
                if (i > 0) v += ' ';
                v += sub[i].first + "=" + sub[i].second;
            }
            v += '}';
        }
        out.emplace_back(nvpair_name(p), v);
    }
}

// A pair's value as a JSON value: digits only (and not too long) stay a
// number, anything else is a string.
std::string json_value(const std::string &v) {
    bool digits = !v.empty() && v.size() <= 19 && (v == "0" || v[0] != '0');
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    return digits ? v : json_string(v);
}

}  // namespace

std::string json_string(std::string_view s) {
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

std::string plain_string(std::string_view s) {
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

std::vector<ModuleCount> ecc_modules(const kro_ecc_info_t *ei, bool difference) {
    std::vector<ModuleCount> out;
    if (ei == nullptr) return out;
    // Counters of a difference are taken modulo their width: read them as
    // signed.
    if (ei->ei_kstat_tab != nullptr) {
        for (uint32_t i = 0; i < ei->ei_nent; ++i) {
            kstat_ce_entry_t e;
            std::memcpy(&e, &ei->ei_kstat_tab[i], sizeof e);
            uint64_t c[3];
            std::memcpy(c, reinterpret_cast<const char *>(&e) + offsetof(kstat_ce_entry_t, ce_cnt), sizeof c);
            if (e.ce_name[0] == '\0' && (!difference || (c[0] == 0 && c[1] == 0))) continue;
            out.push_back({field(e.ce_name, sizeof e.ce_name), static_cast<int64_t>(c[0]), static_cast<int64_t>(c[1])});
        }
    }
    if (ei->ei_qor4m_tab != nullptr) {
        for (int i = 0; i < KRO_QOR4M_NENT; ++i) {
            const qor4m_ce_entry_t &e = ei->ei_qor4m_tab[i];
            if (e.ce_name[0] == '\0') continue;
            int64_t n = difference ? static_cast<int32_t>(e.ce_count) : static_cast<int64_t>(e.ce_count);
            out.push_back({field(e.ce_name, sizeof e.ce_name), n, 0});
        }
    }
    auto add_qor4u = [&](const char *name, size_t max, const int16_t *cnt) {
        if (name[0] == '\0') return;
        int16_t c[3];
        std::memcpy(c, cnt, sizeof c);
        out.push_back({field(name, max), c[0], c[1]});
    };
    for (uint32_t i = 0; ei->ei_qor4u_tab1 != nullptr && i < ei->ei_nent; ++i)
        add_qor4u(ei->ei_qor4u_tab1[i].ce_name, 60, ei->ei_qor4u_tab1[i].ce_cnt);
    for (uint32_t i = 0; ei->ei_qor4u_tab2 != nullptr && i < ei->ei_nent; ++i)
        add_qor4u(ei->ei_qor4u_tab2[i].ce_name, 60, ei->ei_qor4u_tab2[i].ce_cnt);
    return out;
}

Pairs fault_pairs(const struct nvlist *nvl) {
    Pairs out;
    if (nvl != nullptr) fault_pairs_into(nvl, out, 0);
    return out;
}

const char *family_name(Family f) {
    switch (f) {
    case Family::Console: return "console";
    case Family::Ecc: return "ecc";
    case Family::Fma: return "fma";
    }
    return "?";
}

std::string facility_name(unsigned prio) {
    const char *name = vhost::kmsg_facility_name(prio);
    return name != nullptr ? name : std::to_string(prio >> 3);
}

const char *level_name(unsigned prio) { return vhost::kmsg_level_name(prio); }

std::vector<Event> capture_events(const em_event_t *ev) {
    std::vector<Event> out;
    Event e;
    e.type = ev->ev_type;
    e.time_us = now_us();
    if (ev->ev_key != nullptr) e.key = ev->ev_key;
    if (ev->ev_cfname != nullptr) e.file = ev->ev_cfname;
    if (ev->ev_msg != nullptr) e.msg = ev->ev_msg;
    const kro_ecc_info_t *ei = ev->ev_ecc_info;
    if (ei == nullptr || ev->ev_msg != nullptr) {
        e.family = Family::Console;
        vhost::KmsgRecordInfo r = vhost::kmsg_last_record();
        if (r.valid) {
            e.time_us = kernel_time_us(r.usec);
            e.time_source = TimeSource::Kernel;
            e.priority = r.prio;
            e.seq = r.seq;
        }
        out.push_back(std::move(e));
        return out;
    }
    if (ei->ei_fma_events != nullptr) {
        for (nvlist_t **p = ei->ei_fma_events; *p != nullptr; ++p) {
            Event f = e;
            f.family = Family::Fma;
            f.fault = fault_pairs(*p);
            uint64_t sec = 0, nsec = 0;
            if (nvlist_lookup_uint64(*p, "viradode_fma_todsec", &sec) == 0) {
                nvlist_lookup_uint64(*p, "viradode_fma_todnsec", &nsec);
                f.time_us = static_cast<int64_t>(sec) * 1000000 + static_cast<int64_t>(nsec / 1000);
                f.time_source = TimeSource::Log;
            }
            const char *cls = nullptr;
            if (nvlist_lookup_string(*p, "class", &cls) == 0) f.fault_class = cls;
            out.push_back(std::move(f));
        }
        if (!out.empty()) return out;
    }
    e.family = Family::Ecc;
    e.total = ei->ei_total;
    e.modules = ecc_modules(ei);
    out.push_back(std::move(e));
    return out;
}

std::string format_event(const Event &e, bool json) {
    std::string out;
    const char *source = e.time_source == TimeSource::Kernel ? "kernel"
                         : e.time_source == TimeSource::Log  ? "log"
                                                             : "errmon";
    int64_t ce = 0, ue = 0;
    for (auto &m : e.modules) {
        ce += m.ce;
        ue += m.ue;
    }
    if (json) {
        auto str = [&out](const char *name, const std::optional<std::string> &s) {
            out += ",\"";
            out += name;
            out += "\":";
            out += s ? json_string(*s) : "null";
        };
        out += "{\"time\":" + json_string(iso_time(e.time_us));
        out += ",\"family\":" + json_string(family_name(e.family));
        out += ",\"time_source\":" + json_string(source);
        switch (e.family) {
        case Family::Console:
            if (e.priority) {
                out += ",\"priority\":" + std::to_string(*e.priority);
                out += ",\"facility\":" + json_string(facility_name(*e.priority));
                out += ",\"level\":" + json_string(level_name(*e.priority));
            }
            if (e.seq) out += ",\"seq\":" + std::to_string(*e.seq);
            str("key", e.key);
            str("file", e.file);
            str("msg", e.msg);
            break;
        case Family::Ecc:
            out += ",\"total\":" + std::to_string(e.total);
            out += ",\"ce\":" + std::to_string(ce) + ",\"ue\":" + std::to_string(ue) + ",\"modules\":[";
            for (size_t i = 0; i < e.modules.size(); ++i) {
                if (i > 0) out += ',';
                out += "{\"name\":" + json_string(e.modules[i].name) + ",\"ce\":" + std::to_string(e.modules[i].ce) +
                       ",\"ue\":" + std::to_string(e.modules[i].ue) + "}";
            }
            out += "]";
            break;
        case Family::Fma:
            out += ",\"class\":" + json_string(e.fault_class) + ",\"event\":{";
            for (size_t i = 0; i < e.fault.size(); ++i) {
                if (i > 0) out += ',';
                out += json_string(e.fault[i].first) + ":" + json_value(e.fault[i].second);
            }
            out += "}";
            break;
        }
        if (e.before_start) out += ",\"before_start\":true";
        if (e.difference) out += ",\"difference\":true";
        out += "}";
        return out;
    }
    auto str = [&out](const char *name, const std::optional<std::string> &s) {
        out += ' ';
        out += name;
        out += '=';
        out += s ? plain_string(*s) : "-";
    };
    out += iso_time(e.time_us);
    out += ' ';
    out += family_name(e.family);
    switch (e.family) {
    case Family::Console:
        if (e.priority) out += ' ' + facility_name(*e.priority) + '.' + level_name(*e.priority);
        if (e.seq) out += " seq=" + std::to_string(*e.seq);
        str("key", e.key);
        str("file", e.file);
        str("msg", e.msg);
        break;
    case Family::Ecc:
        out += " total=" + std::to_string(e.total) + " ce=" + std::to_string(ce) + " ue=" + std::to_string(ue);
        for (auto &m : e.modules)
            out += ' ' + plain_string(m.name) + " ce=" + std::to_string(m.ce) + " ue=" + std::to_string(m.ue);
        break;
    case Family::Fma:
        out += " class=" + plain_string(e.fault_class) + " event:";
        for (auto &[name, value] : e.fault) out += ' ' + name + '=' + plain_string(value);
        break;
    }
    if (e.difference) out += " (change since the check before)";
    if (e.before_start) out += " (before the start)";
    return out;
}

}  // namespace errmon
