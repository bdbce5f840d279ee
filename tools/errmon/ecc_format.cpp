// Memory ECC snapshots and differences as tables and JSON objects.
#include "ecc_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "event_format.h"
#include "viradode_nvpair.h"

namespace errmon {

namespace {

// "mc<N>": the controller's own entry; its number, else -1.
long controller_entry(const std::string &name) {
    if (name.size() < 3 || name.size() > 11 || name.compare(0, 2, "mc") != 0) return -1;
    long v = 0;
    // The length limit leaves at most nine digits after "mc", so v stays at or below 999999999 and
    // fits even a 32-bit long. A bare "mc" is too short, and "mc1x" fails here on the x.
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

// Signed difference of two unsigned counts, saturated.
int64_t change(uint64_t older, uint64_t newer) {
    // Subtracting the smaller from the larger keeps the unsigned arithmetic from wrapping; the
    // sign is put back afterwards. From 7 to 4 gives d = 3 and the result -3.
    if (newer >= older) {
        uint64_t d = newer - older;
        return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
    }
    uint64_t d = older - newer;
    // A fall too large to negate as an int64_t becomes INT64_MIN, the mirror of the INT64_MAX cap
    // above.
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(d);
}

// Used for entries present on one side only, whose plain counts go into the signed fields of an
// EccChange.
int64_t saturated(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

std::string controller_text(long c) { return c < 0 ? "-" : "mc" + std::to_string(c); }
std::string controller_json(long c) { return c < 0 ? "null" : std::to_string(c); }
std::string label_json(const std::optional<std::string> &l) { return l ? json_string(*l) : "null"; }
// Text for the MODULE column. A missing label and an empty one stay distinct: the first gives the
// fixed phrase, the second an empty cell.
std::string label_text(const std::optional<std::string> &l) {
    if (!l) return "(not attributed)";
    // One line per entry, whatever the label holds.
    std::string q = plain_string(*l);
    // If plain_string added nothing but the surrounding quotes, the label needed no escaping and
    // is shown bare. Otherwise the quoted form is kept, so a label containing a newline shows \n
    // and cannot break the table row.
    return q == "\"" + *l + "\"" ? *l : q;
}

// The + flag prints a sign on rises and on zero too, so a change reads +3, -2 or +0 and is not
// mistaken for a count.
std::string signed_text(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+" PRId64, v);
    return buf;
}

// Header, entry and total lines all go through this one format, which is what keeps the columns
// aligned. A non-empty state is appended after two spaces; an empty one leaves no trailing blanks.
std::string row(const std::string &controller, const std::string &label, const std::string &ce,
                const std::string &ue, const char *state = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-10s  %-40s %12s %12s%s%s\n", controller.c_str(), label.c_str(),
                  ce.c_str(), ue.c_str(), *state ? "  " : "", state);
    return buf;
}

std::string events_json(const kro_ecc_info_t *ei) {
    std::string out = "[";
    for (size_t i = 0, n = snapshot_fma_events(ei); i < n; ++i) {
        if (i > 0) out += ',';
        std::vector<std::pair<std::string, std::string>> pairs;
        nvlist_pairs(ei->ei_fma_events[i], pairs);
        out += '{';
        for (size_t k = 0; k < pairs.size(); ++k) {
            if (k > 0) out += ',';
            // Values are written as JSON strings here, numbers included, because nvlist_pairs has
            // already turned them into text.
            out += json_string(pairs[k].first) + ':' + json_string(pairs[k].second);
        }
        out += '}';
    }
    return out + "]";
}

std::string events_text(const kro_ecc_info_t *ei) {
    std::string out;
    for (size_t i = 0, n = snapshot_fma_events(ei); i < n; ++i) {
        const char *cls = nullptr;
        uint64_t ena = 0;
        // An event without a class still gets its line, so the numbering matches the position in
        // the list.
        if (nvlist_lookup_string(ei->ei_fma_events[i], "class", &cls) != 0) cls = "(no class)";
        bool has_ena = nvlist_lookup_uint64(ei->ei_fma_events[i], "ena", &ena) == 0;
        char buf[64] = "";
        if (has_ena) std::snprintf(buf, sizeof buf, " ena 0x%" PRIx64, ena);
        out += "event " + std::to_string(i + 1) + ": " + cls + buf + "\n";
    }
    return out;
}

}  // namespace

// Turns the name and count rows of snapshot_modules into entries. Only the kstat table separates
// ce from ue and can name controllers; for the other tables the row's counts are summed into ce,
// ue stays 0 and the controller stays -1.
std::vector<EccEntry> ecc_entries(const kro_ecc_info_t *ei) {
    std::vector<EccEntry> out;
    const bool kstat = ei != nullptr && ei->ei_kstat_tab != nullptr;
    size_t open_from = 0;  // first entry whose controller is not yet known
    for (ModuleCount &m : snapshot_modules(ei)) {
        EccEntry e;
        if (kstat) {
            e.ce = m.counts[0];
            e.ue = m.counts[1];
        } else {
            for (uint64_t c : m.counts) e.ce += c;
        }
        long mc = kstat ? controller_entry(m.name) : -1;
        if (mc >= 0) {
            e.controller = mc;
            // The controller is learned only at the end of its group, so it is filled in
            // backwards. With DIMM_A1 at index 0 and then mc0, out[0] gets controller 0 when mc0
            // is read.
            for (size_t i = open_from; i < out.size(); ++i) out[i].controller = mc;
            // The mc entry itself is pushed below, at index out.size(), so the next group starts
            // one past it. Entries after the last mc entry keep controller -1.
            open_from = out.size() + 1;
        } else {
            e.label = std::move(m.name);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Pairs the entries of both snapshots by key and reports the differences. Changed and appeared
// entries come in the newer snapshot's order, followed by the gone ones in the older snapshot's
// order. A null snapshot has no entries, so everything on the other side shows as appeared or
// gone.
EccDiff ecc_diff(const kro_ecc_info_t *older, const kro_ecc_info_t *newer) {
    EccDiff d;
    std::vector<EccEntry> a = ecc_entries(older), b = ecc_entries(newer);
    uint64_t ace = 0, aue = 0, bce = 0, bue = 0;
    for (auto &e : a) ace += e.ce, aue += e.ue;
    for (auto &e : b) bce += e.ce, bue += e.ue;
    // The totals are compared as unsigned sums and saturated once, rather than added up from
    // per-entry changes that may already be capped.
    d.ce = change(ace, bce);
    d.ue = change(aue, bue);

    // The n-th entry of a key in one snapshot pairs with the n-th of the
    // same key in the other.
    using Key = std::tuple<long, bool, std::string>;
    // has_value is part of the key so that an entry without a label does not pair with one whose
    // label is the empty string; value_or would make the two equal.
    auto key = [](const EccEntry &e) { return Key{e.controller, e.label.has_value(), e.label.value_or("")}; };
    std::map<Key, std::vector<size_t>> older_at;
    for (size_t i = 0; i < a.size(); ++i) older_at[key(a[i])].push_back(i);
    std::vector<bool> paired(a.size(), false);
    std::map<Key, size_t> seen;
    for (auto &e : b) {
        Key k = key(e);
        // n counts how often this key has already come up in the newer snapshot. If a label occurs
        // twice in older and three times in newer, the third has n = 2, finds no partner and is
        // reported as appeared.
        size_t n = seen[k]++;
        auto it = older_at.find(k);
        if (it == older_at.end() || n >= it->second.size()) {
            d.changes.push_back({EccChange::Appeared, e.controller, e.label, saturated(e.ce), saturated(e.ue)});
            continue;
        }
        const EccEntry &o = a[it->second[n]];
        // Marked before the equality test, since an unchanged entry must not be taken for a gone
        // one in the last loop.
        paired[it->second[n]] = true;
        if (o.ce == e.ce && o.ue == e.ue) continue;
        d.changes.push_back({EccChange::Changed, e.controller, e.label, change(o.ce, e.ce), change(o.ue, e.ue)});
    }
    for (size_t i = 0; i < a.size(); ++i)
        if (!paired[i])
            d.changes.push_back({EccChange::Gone, a[i].controller, a[i].label, saturated(a[i].ce), saturated(a[i].ue)});
    return d;
}

std::string format_ecc_snapshot(const kro_ecc_info_t *ei, bool json) {
    std::vector<EccEntry> entries = ecc_entries(ei);
    uint64_t ce = 0, ue = 0;
    for (auto &e : entries) ce += e.ce, ue += e.ue;
    const bool events = ei != nullptr && ei->ei_fma_events != nullptr;
    if (json) {
        std::string out = "{\"ce\":" + std::to_string(ce) + ",\"ue\":" + std::to_string(ue) + ",\"modules\":[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const EccEntry &e = entries[i];
            if (i > 0) out += ',';
            out += "{\"controller\":" + controller_json(e.controller) + ",\"label\":" + label_json(e.label) +
                   ",\"ce\":" + std::to_string(e.ce) + ",\"ue\":" + std::to_string(e.ue) + "}";
        }
        out += "]";
        if (events) out += ",\"fma_events\":" + events_json(ei);
        return out + "}\n";
    }
    // In text form a fault-event snapshot is shown as a list of its events instead of the table;
    // an existing but empty list gives the fixed line.
    if (events) {
        std::string out = events_text(ei);
        return out.empty() ? "no memory-error events\n" : out;
    }
    std::string out = row("CONTROLLER", "MODULE", "CE", "UE");
    for (auto &e : entries)
        out += row(controller_text(e.controller), label_text(e.label), std::to_string(e.ce), std::to_string(e.ue));
    out += row("total", "", std::to_string(ce), std::to_string(ue));
    return out;
}

std::string format_ecc_diff(const EccDiff &d, bool json) {
    // Indexed by EccChange::State, so the order must follow that enum.
    static const char *const states[] = {"changed", "appeared", "gone"};
    auto counts = [](const EccChange &c, bool signed_json) {
        // JSON numbers may not begin with +, so the JSON caller passes true and gets 3 or -3 from
        // to_string. In text only Changed entries carry an explicit sign; appeared and gone ones
        // show plain counts.
        return c.state == EccChange::Changed && !signed_json ? std::pair{signed_text(c.ce), signed_text(c.ue)}
                                                             : std::pair{std::to_string(c.ce), std::to_string(c.ue)};
    };
    if (json) {
        std::string out = "{\"ce\":" + std::to_string(d.ce) + ",\"ue\":" + std::to_string(d.ue) + ",\"modules\":[";
        for (size_t i = 0; i < d.changes.size(); ++i) {
            const EccChange &c = d.changes[i];
            if (i > 0) out += ',';
            auto [ce, ue] = counts(c, true);
            out += "{\"controller\":" + controller_json(c.controller) + ",\"label\":" + label_json(c.label) +
                   ",\"ce\":" + ce + ",\"ue\":" + ue + ",\"state\":\"" + states[c.state] + "\"}";
        }
        return out + "]}\n";
    }
    if (d.changes.empty() && d.ce == 0 && d.ue == 0) return "no change\n";
    std::string out = row("CONTROLLER", "MODULE", "CE", "UE");
    for (auto &c : d.changes) {
        auto [ce, ue] = counts(c, false);
        out += row(controller_text(c.controller), label_text(c.label), ce, ue,
                   c.state == EccChange::Changed ? "" : states[c.state]);
    }
    out += row("total", "", signed_text(d.ce), signed_text(d.ue));
    return out;
}

std::string format_ecc_events(const kro_ecc_info_t *delta, bool json) {
    // The object keeps the ce, ue and modules fields of the other forms, with fixed empty values,
    // so a reader finds the same shape; the events themselves are in fma_events.
    if (json) return "{\"ce\":0,\"ue\":0,\"modules\":[],\"fma_events\":" + events_json(delta) + "}\n";
    std::string out = events_text(delta);
    size_t n = snapshot_fma_events(delta);
    if (n == 0) return "no change\n";
    return out + std::to_string(n) + " new event" + (n == 1 ? "" : "s") + "\n";
}

}  // namespace errmon
