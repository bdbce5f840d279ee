// errmon's copies of monitor events and their renderings: see
// event_format.h.
#include "event_format.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "console_kmsg.h"
#include "ecc_format.h"
#include "output.h"
#include "viradode_nvpair.h"

namespace errmon {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one.
size_t utf8_sequence(std::string_view s, size_t i) {
    // Both lambdas index from the start of s. cont checks the bound before it reads, so a sequence
    // cut off at the end of the string yields 0 instead of reading past it.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    unsigned c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes c0 and c1 could only begin overlong forms of ASCII, so two-byte sequences start
    // at c2.
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    // After e0 the second byte must be at least a0, because a lower one would encode a character
    // that fits in two bytes. The f0 case below raises its limit to 90 for the same reason.
    if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;  // no surrogates
    if (c == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    // f4 8f bf bf is U+10FFFF, the last code point, so a second byte above 8f is refused. Stray
    // continuation bytes and leads from f5 up fall through to 0.
    if (c == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// strnlen stops at the array's end, so a name that fills its array without a terminating NUL is
// still read within bounds.
std::string field(const char *p, size_t size) { return std::string(p, strnlen(p, size)); }

// A pair's value as a JSON value: digits only (and not too long) stay a
// number, anything else is a string.
std::string json_value(const std::string &v) {
    // JSON forbids leading zeros, so "0" stays a number but "007" becomes a string. Nineteen
    // digits always fit an unsigned 64-bit integer; a 20-digit value is quoted even if it would
    // fit.
    bool digits = !v.empty() && v.size() <= 19 && (v == "0" || v[0] != '0');
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    return digits ? v : json_string(v);
}

}  // namespace

// Builds a quoted JSON string that is valid UTF-8 whatever bytes s holds. Each case that handles a
// character advances i itself and continues the for loop, so the code after the switch sees only
// characters without a short escape.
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
            // One replacement character stands for one bad byte, and scanning resumes at the very
            // next byte, so valid text following a broken sequence is kept.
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

// The quoting for text output. Unlike json_string it passes bytes from 0x80 up through unchanged
// and does not check UTF-8; it escapes control characters and DEL, so the result stays on one
// line.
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

// Flattens whichever counter tables are present into rows of a name and its counts, in table
// order, skipping rows with an empty name. The qor4m table gives one count per row and the others
// three; ecc_entries relies on this, reading counts[0] and counts[1] for kstat rows.
std::vector<ModuleCount> snapshot_modules(const kro_ecc_info_t *ei) {
    std::vector<ModuleCount> out;
    if (ei == nullptr) return out;
    if (ei->ei_qor4m_tab != nullptr) {
        for (int i = 0; i < KRO_QOR4M_NENT; ++i) {
            const qor4m_ce_entry_t &e = ei->ei_qor4m_tab[i];
            if (e.ce_name[0] == '\0') continue;
            out.push_back({field(e.ce_name, sizeof e.ce_name), {e.ce_count}});
        }
    }
    // The counts are taken as auto because the tables may use different integer types; they are
    // widened to uint64_t here.
    auto add3 = [&](const char *name, size_t name_max, auto c0, auto c1, auto c2) {
        if (name[0] == '\0') return;
        out.push_back({field(name, name_max),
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
        // Copying the record, and then its counts, byte by byte needs no particular alignment of
        // the table entry or of ce_cnt inside it.
        std::memcpy(&e, &ei->ei_kstat_tab[i], sizeof e);
        uint64_t c[3];
        std::memcpy(c, reinterpret_cast<const char *>(&e) + offsetof(kstat_ce_entry_t, ce_cnt), sizeof c);
        add3(e.ce_name, sizeof e.ce_name, c[0], c[1], c[2]);
    }
    return out;
}

// The list ends with a null pointer instead of carrying a length. A null snapshot or a null list
// counts as 0, so callers can loop up to the result without checks of their own.
size_t snapshot_fma_events(const kro_ecc_info_t *ei) {
    size_t n = 0;
    if (ei != nullptr && ei->ei_fma_events != nullptr)
        while (ei->ei_fma_events[n] != nullptr) ++n;
    return n;
}

// Appends each pair to out as name and text, in list order, without clearing out first. The value
// is tried as an unsigned 64-bit integer, then a string, then a nested list; a pair of another
// type keeps its name with an empty value.
void nvlist_pairs(const struct nvlist *nvl, Pairs &out, int depth) {
    if (nvl == nullptr) return;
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
            nvlist_pairs(inner, sub, depth + 1);
            // A nested list is flattened into one value: members a = 1 and b = 2 become {a=1 b=2}.
            // Strings inside are not quoted at this point; the renderers escape the whole value
            // later.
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

namespace {

// Display name for the text form of an event: the label itself, or "mc0 (not attributed)" for
// controller 0, or "? (not attributed)" when the controller is unknown.
std::string line_name(long controller, const std::optional<std::string> &label) {
    if (label) return *label;
    return (controller >= 0 ? "mc" + std::to_string(controller) : std::string("?")) + " (not attributed)";
}

// The fields of one of ecc_format's JSON objects, without its braces.
std::string inner_object(std::string json) {
    // Removes the final newline and exactly one closing brace, then the opening brace below, so
    // {"ce":7,"modules":[]} becomes "ce":7,"modules":[]. Stopping after one brace matters, since
    // further ones would belong to nested objects.
    while (!json.empty() && (json.back() == '\n' || json.back() == '}')) {
        bool brace = json.back() == '}';
        json.pop_back();
        if (brace) break;
    }
    return json.empty() ? json : json.substr(1);
}

}  // namespace

// Keeps the snapshot in two forms: the modules and totals that the text output and event_level
// use, and the ready-made JSON fields. format_event therefore needs no access to ei later.
Event ecc_snapshot_event(const kro_ecc_info_t *ei, int64_t time_us) {
    Event e;
    e.family = Family::Ecc;
    e.type = KRO_EM_ECC;
    e.time_us = time_us;
    for (const EccEntry &x : ecc_entries(ei)) {
        e.modules.push_back({line_name(x.controller, x.label), static_cast<int64_t>(x.ce), static_cast<int64_t>(x.ue),
                             x.controller, x.label});
        e.ce += static_cast<int64_t>(x.ce);
        e.ue += static_cast<int64_t>(x.ue);
    }
    e.ecc_json = inner_object(format_ecc_snapshot(ei, true));
    return e;
}

Event ecc_difference_event(const kro_ecc_info_t *older, const kro_ecc_info_t *newer, int64_t time_us) {
    Event e;
    e.family = Family::Ecc;
    e.type = KRO_EM_ECC;
    e.time_us = time_us;
    e.difference = true;
    EccDiff d = ecc_diff(older, newer);
    // The totals come from the diff, not from adding up the modules, because a gone entry carries
    // its old count as a positive number and would push the sum the wrong way.
    e.ce = d.ce;
    e.ue = d.ue;
    for (const EccChange &c : d.changes)
        e.modules.push_back(
            {line_name(c.controller, c.label), c.ce, c.ue, c.controller, c.label, c.state == EccChange::Gone});
    e.ecc_json = inner_object(format_ecc_diff(d, true));
    return e;
}

const char *family_name(Family f) {
    switch (f) {
    case Family::Console: return "console";
    case Family::Ecc: return "ecc";
    case Family::Fma: return "fma";
    }
    return "?";
}

// The low three bits of prio are the level and the rest is the facility. A facility without a name
// is shown by number, so prio 200 would read 25 if that had none.
std::string facility_name(unsigned prio) {
    const char *name = vhost::kmsg_facility_name(prio);
    return name != nullptr ? name : std::to_string(prio >> 3);
}

const char *level_name(unsigned prio) { return vhost::kmsg_level_name(prio); }

// Turns one monitor event into one or more of errmon's own. A message makes it a console event
// even if ECC data is attached; otherwise a fault list gives one event per fault, and any other
// ECC data becomes a single snapshot event. ev must not be null.
std::vector<Event> capture_events(const em_event_t *ev) {
    std::vector<Event> out;
    Event e;
    e.type = ev->ev_type;
    // The current time is only a fallback, replaced below when the kernel record or the fault
    // itself supplies one; time_source is changed along with it.
    e.time_us = now_us();
    if (ev->ev_key != nullptr) e.key = ev->ev_key;
    if (ev->ev_cfname != nullptr) e.file = ev->ev_cfname;
    if (ev->ev_msg != nullptr) e.msg = ev->ev_msg;
    const kro_ecc_info_t *ei = ev->ev_ecc_info;
    if (ei == nullptr || ev->ev_msg != nullptr) {
        e.family = Family::Console;
        kro_em_record_t r;
        // Priority and sequence number are set only if a record can be obtained. Otherwise they
        // stay unset, format_event leaves them out and event_level assumes an error.
        if (kro_em_event_record(ev, &r) == 0) {
            e.time_us = kernel_time_us(r.er_usec);
            e.time_source = TimeSource::Kernel;
            e.priority = static_cast<unsigned>(r.er_priority);
            e.seq = r.er_seq;
        }
        out.push_back(std::move(e));
        return out;
    }
    if (ei->ei_fma_events != nullptr) {
        for (nvlist_t **p = ei->ei_fma_events; *p != nullptr; ++p) {
            // Each fault starts from a copy of the common fields, so a fault without its own time
            // keeps the capture time.
            Event f = e;
            f.family = Family::Fma;
            nvlist_pairs(*p, f.fault);
            uint64_t sec = 0, nsec = 0;
            if (nvlist_lookup_uint64(*p, "viradode_fma_todsec", &sec) == 0) {
                // The result is not checked because nsec stays 0 on failure, which just gives
                // whole seconds. With sec = 5 and nsec = 2500000 the time is 5002500 microseconds.
                nvlist_lookup_uint64(*p, "viradode_fma_todnsec", &nsec);
                f.time_us = static_cast<int64_t>(sec) * 1000000 + static_cast<int64_t>(nsec / 1000);
                f.time_source = TimeSource::Log;
            }
            const char *cls = nullptr;
            if (nvlist_lookup_string(*p, "class", &cls) == 0) f.fault_class = cls;
            out.push_back(std::move(f));
        }
        // An empty fault list produced nothing above, so it falls through to the snapshot event
        // and the caller still gets one event.
        if (!out.empty()) return out;
    }
    Event s = ecc_snapshot_event(ei, e.time_us);
    // ecc_snapshot_event sets KRO_EM_ECC; the type the monitor actually delivered replaces it.
    s.type = e.type;
    out.push_back(std::move(s));
    return out;
}

// Renders one event as a JSON object or a text line, without a trailing newline in either case.
// Both forms begin with time and family, then the fields of that family, then the two flags, which
// appear only when set.
std::string format_event(const Event &e, bool json) {
    std::string out;
    const char *source = e.time_source == TimeSource::Kernel ? "kernel"
                         : e.time_source == TimeSource::Log  ? "log"
                                                             : "errmon";
    if (json) {
        // Writes a leading comma, so it may only follow an earlier field; time is always written
        // first. An unset value becomes null, which keeps it apart from an empty string.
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
            // ecc_json is already a run of rendered fields without braces, so it is spliced in as
            // is; quoting it again would turn it into a string.
            if (!e.ecc_json.empty()) out += "," + e.ecc_json;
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
    // The text counterpart: an unset value is a bare -, while a value that really is a dash
    // appears quoted as "-".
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
        out += " ce=" + std::to_string(e.ce) + " ue=" + std::to_string(e.ue);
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

std::string format_loss(int64_t time_us, uint64_t n, uint64_t first, uint64_t last, bool json) {
    // A first of 0 means the start of the gap is not known. For n = 3 and last = 9 the text then
    // ends in "records=3 seq=?-9", and the JSON has "first_seq":null.
    std::string f = first != 0 ? std::to_string(first) : std::string(json ? "null" : "?");
    if (json)
        return "{\"time\":" + json_string(iso_time(time_us)) +
               ",\"family\":\"loss\",\"time_source\":\"errmon\",\"records\":" + std::to_string(n) +
               ",\"first_seq\":" + f + ",\"last_seq\":" + std::to_string(last) + "}";
    return iso_time(time_us) + " loss records=" + std::to_string(n) + " seq=" + f + "-" + std::to_string(last);
}

int event_level(const Event &e) {
    constexpr int kErr = 3, kWarning = 4;
    switch (e.family) {
    // Lower numbers are more severe. min lifts a console message to at least error level: a
    // priority with level 6 gives 3, while level 2 stays 2.
    case Family::Console: return e.priority ? std::min(kErr, static_cast<int>(*e.priority & 7)) : kErr;
    // For a difference event ue is a signed change, so a fall in the count is ranked as an error
    // too, not only a rise.
    case Family::Ecc: return e.ue != 0 ? kErr : kWarning;
    case Family::Fma: return kErr;
    }
    return kErr;
}

}  // namespace errmon
