// Name-value lists: values, order, copies, the packed form and its checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "viradode_nvpair.h"

namespace {

// Tests name-value lists through their public calls: adding, lookup, deep copies and the packed
// byte form with the input it refuses. A List owns its nvlist_t, while a pointer from a lookup
// belongs to the list it was found in and is never wrapped in one. A round trip runs from sample()
// or make() through pack() and unpack() to same(), which compares pair by pair in order. Two
// hooks, one failing a chosen allocation and one lowering the field limit, hold state outside the
// lists, so the loops that use them set them back to 0 before they check results.
struct ListDeleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using List = std::unique_ptr<nvlist_t, ListDeleter>;

List make() {
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_alloc(&l, 0, 0), 0);
    return List(l);
}

// A list with every type, a nested list holding a nested list.
List sample() {
    List l = make();
    EXPECT_EQ(nvlist_add_string(l.get(), "class", "ereport.cpu.corvane-A.ce"), 0);
    // Eight different bytes with the top bit set, so that a slip in byte order, width or sign
    // would change the value.
    EXPECT_EQ(nvlist_add_uint64(l.get(), "ena", 0xfedcba9876543210ULL), 0);
    List inner = make();
    EXPECT_EQ(nvlist_add_string(inner.get(), "scheme", "hc"), 0);
    // The lists are built from the inside out because adding one stores a copy: a later change to
    // inner2 would not reach the list that holds it.
    List inner2 = make();
    EXPECT_EQ(nvlist_add_uint64(inner2.get(), "id", 7), 0);
    EXPECT_EQ(nvlist_add_nvlist(inner.get(), "unit", inner2.get()), 0);
    EXPECT_EQ(nvlist_add_nvlist(l.get(), "detector", inner.get()), 0);
    // An empty string is a value of length 0, not a missing one, and has to survive copying and
    // packing.
    EXPECT_EQ(nvlist_add_string(l.get(), "empty", ""), 0);
    return l;
}

std::string pack(const nvlist_t *l) {
    char *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(nvlist_pack(l, &buf, &len), 0);
    // The packed form holds NUL bytes, so it is copied by length. The buffer comes from the
    // library and is released with free().
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::vector<std::string> names(const nvlist_t *l) {
    std::vector<std::string> out;
    // A null pair starts the walk, and a null result ends it.
    for (nvpair_t *p = nvlist_next_nvpair(l, nullptr); p; p = nvlist_next_nvpair(l, p))
        out.push_back(nvpair_name(p));
    return out;
}

// Deep comparison through the public interface.
bool same(const nvlist_t *a, const nvlist_t *b) {
    // Both lists are walked in step, so the same pairs in a different order count as different.
    nvpair_t *p = nvlist_next_nvpair(a, nullptr), *q = nvlist_next_nvpair(b, nullptr);
    for (; p && q; p = nvlist_next_nvpair(a, p), q = nvlist_next_nvpair(b, q)) {
        if (std::strcmp(nvpair_name(p), nvpair_name(q)) != 0 || nvpair_type(p) != nvpair_type(q))
            return false;
        uint64_t u1, u2;
        const char *s1, *s2;
        nvlist_t *l1, *l2;
        // The types were found equal above, so q can be read with the call that fits p.
        switch (nvpair_type(p)) {
        case NVP_TYPE_UINT64:
            nvpair_value_uint64(p, &u1);
            nvpair_value_uint64(q, &u2);
            if (u1 != u2) return false;
            break;
        case NVP_TYPE_STRING:
            nvpair_value_string(p, &s1);
            nvpair_value_string(q, &s2);
            if (std::strcmp(s1, s2) != 0) return false;
            break;
        case NVP_TYPE_NVLIST:
            nvpair_value_nvlist(p, &l1);
            nvpair_value_nvlist(q, &l2);
            if (!same(l1, l2)) return false;
            break;
        }
    }
    // The loop stops when either list runs out. Only if both did are they equal; a list that is
    // merely the start of the other is not.
    return p == nullptr && q == nullptr;
}

// On success the new list goes to out, or is freed when the caller only wants the result code. On
// failure the library must have left the pointer null, and out keeps what it had.
int unpack(const std::string &s, List *out = nullptr) {
    nvlist_t *l = nullptr;
    int rc = nvlist_unpack(s.data(), s.size(), &l);
    if (rc == 0) {
        if (out) out->reset(l);
        else nvlist_free(l);
    } else {
        EXPECT_EQ(l, nullptr);
    }
    return rc;
}

}  // namespace

TEST(Nvpair, ValuesLookupsAndOrder) {
    List l = sample();
    // The walk gives names in the order they were added, not sorted.
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"class", "ena", "detector", "empty"}));

    uint64_t v = 0;
    EXPECT_EQ(nvlist_lookup_uint64(l.get(), "ena", &v), 0);
    EXPECT_EQ(v, 0xfedcba9876543210ULL);
    const char *s = nullptr;
    EXPECT_EQ(nvlist_lookup_string(l.get(), "class", &s), 0);
    EXPECT_STREQ(s, "ereport.cpu.corvane-A.ce");
    nvlist_t *d = nullptr, *u = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "detector", &d), 0);
    ASSERT_EQ(nvlist_lookup_nvlist(d, "unit", &u), 0);
    EXPECT_EQ(nvlist_lookup_uint64(u, "id", &v), 0);
    EXPECT_EQ(v, 7u);

    // Missing names and other types are not found; bad arguments refused.
    EXPECT_EQ(nvlist_lookup_uint64(l.get(), "nope", &v), ENOENT);
    EXPECT_EQ(nvlist_lookup_uint64(l.get(), "class", &v), ENOENT);
    EXPECT_EQ(nvlist_lookup_string(l.get(), "ena", &s), ENOENT);
    EXPECT_EQ(nvlist_lookup_nvlist(l.get(), "ena", &d), ENOENT);
    EXPECT_EQ(nvlist_lookup_uint64(nullptr, "ena", &v), EINVAL);
    EXPECT_EQ(nvlist_add_uint64(l.get(), nullptr, 1), EINVAL);
    EXPECT_EQ(nvlist_add_string(l.get(), "x", nullptr), EINVAL);
    EXPECT_EQ(nvlist_dup(nullptr, &d, 0), EINVAL);

    // Adding a name again replaces the value in its place, also across types.
    EXPECT_EQ(nvlist_add_uint64(l.get(), "detector", 5), 0);
    EXPECT_EQ(nvlist_add_uint64(l.get(), "ena", 1), 0);
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"class", "ena", "detector", "empty"}));
    EXPECT_EQ(nvlist_lookup_uint64(l.get(), "detector", &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(nvlist_lookup_nvlist(l.get(), "detector", &d), ENOENT);
}

TEST(Nvpair, DupIsDeepAndIndependent) {
    List l = sample();
    nvlist_t *c = nullptr;
    ASSERT_EQ(nvlist_dup(l.get(), &c, 0), 0);
    List copy(c);
    EXPECT_TRUE(same(l.get(), copy.get()));

    // A nested list added is a copy too.
    nvlist_t *d = nullptr;
    // The lookup gives the list stored inside the copy, not another copy, so the add below changes
    // the copy itself.
    ASSERT_EQ(nvlist_lookup_nvlist(copy.get(), "detector", &d), 0);
    EXPECT_EQ(nvlist_add_uint64(d, "extra", 1), 0);
    EXPECT_EQ(nvlist_add_uint64(copy.get(), "viradode_fma_todsec", 10), 0);
    EXPECT_FALSE(same(l.get(), copy.get()));
    nvlist_t *od = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "detector", &od), 0);
    // If the two lists shared their nested list, "extra" would be found here. No value is
    // expected, so no place for one is passed.
    EXPECT_EQ(nvlist_lookup_uint64(od, "extra", nullptr), ENOENT);

    l.reset();  // the copy outlives its source
    uint64_t v = 0;
    EXPECT_EQ(nvlist_lookup_uint64(copy.get(), "viradode_fma_todsec", &v), 0);
    EXPECT_EQ(v, 10u);
}

TEST(Nvpair, PackRoundTrip) {
    for (bool empty : {true, false}) {
        List l = empty ? make() : sample();
        std::string p = pack(l.get());
        List back;
        ASSERT_EQ(unpack(p, &back), 0);
        EXPECT_TRUE(same(l.get(), back.get()));
        // Packing the result again must give the same bytes, which also holds for the empty list
        // of 8 bytes: the magic and a count of 0.
        EXPECT_EQ(pack(back.get()), p);
    }
}

TEST(Nvpair, UnpackRefusesMalformedInput) {
    const std::string good = pack(sample().get());
    // Every cut of a valid packed list, and trailing bytes, are refused.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(unpack(good.substr(0, n)), EINVAL) << "cut at " << n;
    EXPECT_EQ(unpack(good + "x"), EINVAL);

    // Writes the number with its lowest byte first: 9 becomes 09 00 00 00.
    auto u32 = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    // A pair starts with a type byte, the name's length and the name. In the cases below type 1 is
    // followed by 8 value bytes, while 2 (string) and 3 (nested list) are followed by a length and
    // that many bytes.
    auto pair_hdr = [&](char type, const std::string &name) {
        return std::string(1, type) + u32(static_cast<uint32_t>(name.size())) + name;
    };
    const std::string u64v(8, '\1');
    // Each input is well formed up to the fault it is named after, so that no earlier check can
    // refuse it. In "nested list with trailing bytes" the length 9 covers an empty list of 8 bytes
    // and the "z": the outer lengths add up, and only the check of the inner list can object.
    // Names and strings with a NUL are built with an explicit length, since the literal would
    // otherwise end at the NUL.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"bad magic", "NVL2" + u32(0)},
        {"unknown type", "NVL1" + u32(1) + pair_hdr(9, "a") + u64v},
        {"count beyond input", "NVL1" + u32(0xffffffff)},
        {"name length beyond input", "NVL1" + u32(1) + std::string(1, 1) + u32(0x7fffffff) + "a"},
        {"NUL in name", "NVL1" + u32(1) + pair_hdr(1, std::string("a\0b", 3)) + u64v},
        {"NUL in string", "NVL1" + u32(1) + pair_hdr(2, "s") + u32(3) + std::string("x\0y", 3)},
        {"duplicate name", "NVL1" + u32(2) + pair_hdr(1, "a") + u64v + pair_hdr(1, "a") + u64v},
        {"nested length beyond input", "NVL1" + u32(1) + pair_hdr(3, "n") + u32(100) + "NVL1" + u32(0)},
        {"nested list with trailing bytes", "NVL1" + u32(1) + pair_hdr(3, "n") + u32(9) + "NVL1" + u32(0) + "z"},
        {"nested garbage", "NVL1" + u32(1) + pair_hdr(3, "n") + u32(8) + "XXXXXXXX"},
    };
    for (auto &c : cases) EXPECT_EQ(unpack(c.bytes), EINVAL) << c.what;

    // Nesting is bounded: 32 levels unpack, deeper input is refused.
    auto nest = [&](int depth) {
        std::string s = "NVL1" + u32(0);
        for (int i = 0; i < depth; ++i)
            s = "NVL1" + u32(1) + pair_hdr(3, "n") + u32(static_cast<uint32_t>(s.size())) + s;
        return s;
    };
    EXPECT_EQ(unpack(nest(32)), 0);
    EXPECT_EQ(unpack(nest(33)), EINVAL);
    // 5000 levels take only about 90 kB, so the size of the input alone does not keep a recursive
    // reader off the end of its stack; the depth needs a bound of its own.
    EXPECT_EQ(unpack(nest(5000)), EINVAL);

    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_unpack(nullptr, 0, &l), EINVAL);
}

TEST(Nvpair, RandomAndMutatedInputNeverCrash) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const std::string good = pack(sample().get());
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string s;
        // Even rounds use 0 to 63 random bytes, and every second one of those gets the right magic
        // where it fits, since random bytes would hardly ever pass that first check. Odd rounds
        // change a valid packed list in 1 to 4 places.
        if (i % 2 == 0) {
            s.resize(rng() % 64);
            for (char &c : s) c = static_cast<char>(rng());
            if (i % 4 == 0 && s.size() >= 4) s.replace(0, 4, "NVL1");
        } else {
            s = good;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k) s[rng() % s.size()] = static_cast<char>(rng());
        }
        List l;
        int rc = unpack(s, &l);
        ASSERT_TRUE(rc == 0 || rc == EINVAL) << rc;
        if (rc == 0) {
            // Whatever is accepted is a list that packs back to the input.
            ++accepted;
            // Comparing the bytes shows that nothing in the input was skipped or altered on the
            // way in.
            EXPECT_EQ(pack(l.get()), s);
        }
    }
    // Mutations of string bytes keep a list valid: some input is accepted.
    EXPECT_GT(accepted, 0);
}

TEST(Nvpair, FailingAllocationLeavesNothingBehind) {
    List l = sample();
    const std::string p = pack(l.get());
    // Fail the 1st, 2nd, ... allocation of each operation until it succeeds.
    struct Op {
        const char *what;
        std::function<int(List &)> run;
    } ops[] = {
        {"dup", [&](List &out) {
             // c goes to out even after a failure, so that the loop below can check that the
             // library left it null.
             nvlist_t *c = nullptr;
             int rc = nvlist_dup(l.get(), &c, 0);
             out.reset(c);
             return rc;
         }},
        {"unpack", [&](List &out) {
             nvlist_t *c = nullptr;
             int rc = nvlist_unpack(p.data(), p.size(), &c);
             out.reset(c);
             return rc;
         }},
        {"add_nvlist", [&](List &out) {
             // The target list is made inside the operation, so its own allocation is counted too.
             // The loop below allows for that by asking for n + 1.
             out = make();
             return nvlist_add_nvlist(out.get(), "copy", l.get());
         }},
        {"pack", [&](List &) {
             char *b = nullptr;
             size_t n = 0;
             int rc = nvlist_pack(l.get(), &b, &n);
             std::free(b);
             return rc;
         }},
    };
    for (auto &op : ops) {
        int failures = 0;
        // Has no end condition: once n is larger than the number of allocations the operation
        // makes, nothing fails and the break ends the loop. The bound of 100 stops it if that
        // never happens.
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100) << op.what;
            List out;
            nvpair_test_fail_alloc_at(op.what == std::string("add_nvlist") ? n + 1 : n);
            int rc = op.run(out);
            // Disarmed before the result is looked at, so that the checks and clean-up cannot run
            // into the failure.
            nvpair_test_fail_alloc_at(0);
            if (rc == 0) break;
            ++failures;
            EXPECT_EQ(rc, ENOMEM) << op.what << " at " << n;
            if (op.what == std::string("add_nvlist")) {
                // The list it was added to is unchanged.
                EXPECT_EQ(nvlist_next_nvpair(out.get(), nullptr), nullptr);
            } else {
                EXPECT_EQ(out.get(), nullptr) << op.what;
            }
        }
        // An operation that succeeded at n = 1 would mean that the hook never reached its
        // allocations.
        EXPECT_GT(failures, 0) << op.what;
    }
    uint64_t v = 0;
    // Replacing a value allocates as well, and this has to happen before the old value is given
    // up.
    nvpair_test_fail_alloc_at(1);
    EXPECT_EQ(nvlist_add_uint64(l.get(), "ena", 2), ENOMEM);
    EXPECT_EQ(nvlist_lookup_uint64(l.get(), "ena", &v), 0);
    EXPECT_EQ(v, 0xfedcba9876543210ULL);  // the old value stays
}

namespace {

// A chain of depth lists, each the only pair "n" of the one above it.
List chain(int depth) {
    List top = make();
    nvlist_t *cur = top.get();
    for (int i = 0; i < depth; ++i) {
        List empty = make();
        EXPECT_EQ(nvlist_add_nvlist(cur, "n", empty.get()), 0) << "level " << i;
        // The add stored a copy, so the next level has to go into the list found by this lookup;
        // adding to empty would leave the chain as it is. chain(2) is three lists, the top and two
        // below it.
        EXPECT_EQ(nvlist_lookup_nvlist(cur, "n", &cur), 0);
    }
    return top;
}

}  // namespace

TEST(Nvpair, NestingDeeperThanUnpackAcceptsIsNeverMade) {
    // Built level by level from inside (each add takes a list of one level),
    // a chain grows without bound: pack refuses what unpack would refuse.
    for (int depth : {0, 1, 31, 32, 33, 40}) {
        List l = chain(depth);
        char *buf = nullptr;
        size_t len = 0;
        int rc = nvlist_pack(l.get(), &buf, &len);
        // 32 levels below the top is the same bound that unpack applies, so whatever packs can be
        // read back.
        if (depth <= 32) {
            ASSERT_EQ(rc, 0) << depth;
            List back;
            EXPECT_EQ(unpack(std::string(buf, len), &back), 0) << depth;
            EXPECT_TRUE(same(l.get(), back.get())) << depth;
        } else {
            EXPECT_EQ(rc, EINVAL) << depth;
            EXPECT_EQ(buf, nullptr) << depth;
        }
        // After a refusal buf is null, which free() accepts.
        std::free(buf);
    }

    // Adding a whole list nests it one level below: a list of 31 levels
    // goes in, one of 32 does not, and the target is left unchanged.
    List ok = chain(31), deep = chain(32);
    List target = make();
    EXPECT_EQ(nvlist_add_nvlist(target.get(), "deep", ok.get()), 0);
    EXPECT_EQ(nvlist_add_nvlist(target.get(), "deeper", deep.get()), EINVAL);
    EXPECT_EQ(names(target.get()), (std::vector<std::string>{"deep"}));
    List back;
    // The target now has 31 + 1 = 32 levels, just what packing and unpacking accept.
    EXPECT_EQ(unpack(pack(target.get()), &back), 0);
}

TEST(Nvpair, PackRefusesFieldsTooLargeForTheirLength) {
    // The field limit is lowered so that lists of a few bytes reach it; the
    // real limit (4 GiB - 1) is the same check.
    struct Case {
        const char *what;
        std::function<List()> build;
        // Whether the list packs while the limit is 16. It applies to counts and lengths that are
        // written as fields, not to the total: "string at the limit" packs to 8 + 1 + 4 + 1 + 4 +
        // 16 = 34 bytes and still fits.
        bool fits;
    } cases[] = {
        {"string at the limit", [] { List l = make(); nvlist_add_string(l.get(), "s", std::string(16, 'x').c_str()); return l; }, true},
        {"string above", [] { List l = make(); nvlist_add_string(l.get(), "s", std::string(17, 'x').c_str()); return l; }, false},
        {"name above", [] { List l = make(); nvlist_add_uint64(l.get(), std::string(17, 'n').c_str(), 1); return l; }, false},
        {"pair count above", [] {
             List l = make();
             // The names "0" to "16" have at most two bytes and the values are integers, so only
             // the count of 17 pairs is above the limit.
             for (int i = 0; i < 17; ++i) nvlist_add_uint64(l.get(), std::to_string(i).c_str(), 1);
             return l;
         }, false},
        {"nested list above", [] {
             List in = make();
             nvlist_add_uint64(in.get(), "a", 1);  // 8 + 1 + 4 + 1 + 8 = 22 bytes packed
             List l = make();
             nvlist_add_nvlist(l.get(), "in", in.get());
             return l;
         }, false},
        {"string above, nested", [] {
             List in = make();
             nvlist_add_string(in.get(), "s", std::string(17, 'x').c_str());
             List l = make();
             nvlist_add_nvlist(l.get(), "in", in.get());
             return l;
         }, false},
    };
    for (auto &c : cases) {
        List l = c.build();
        nvpair_test_set_field_max(16);
        char *buf = nullptr;
        size_t len = 0;
        int rc = nvlist_pack(l.get(), &buf, &len);
        // 0 brings the normal limit back, for the packing at the end of this round and for the
        // next case.
        nvpair_test_set_field_max(0);
        // A field that is too large gives EOVERFLOW, unlike nesting that is too deep, which gives
        // EINVAL.
        EXPECT_EQ(rc, c.fits ? 0 : EOVERFLOW) << c.what;
        if (c.fits) {
            List back;
            EXPECT_EQ(unpack(std::string(buf, len), &back), 0) << c.what;
        } else {
            EXPECT_EQ(buf, nullptr) << c.what;
        }
        std::free(buf);
        // With the 32-bit limit back, every case packs.
        List back;
        // Also shows that the refused attempt left the list as it was.
        EXPECT_EQ(unpack(pack(l.get()), &back), 0) << c.what;
        EXPECT_TRUE(same(l.get(), back.get())) << c.what;
    }
}
