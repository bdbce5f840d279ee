// Name-value lists: an ordered vector of pairs, with a packed byte form.
//
// Packed form (host byte order is not assumed: integers are little-endian):
//   "NVL1" magic, u32 pair count, then per pair:
//   u8 type, u32 name length, name bytes, value:
//     UINT64: u64;  STRING: u32 length, bytes;  NVLIST: u32 length, packed list
// A list whose counts or lengths do not fit 32 bits is not packed.
#include "viradode_nvpair.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::atomic<long> g_allocs{0};
std::atomic<long> g_fail_at{0};

// Lists nest at most this many levels below the outermost one: unpack
// refuses deeper input, so pack and add refuse to make it.
constexpr int kMaxDepth = 32;

bool fail_now() {
    long k = ++g_allocs;
    long at = g_fail_at.load();
    return at != 0 && k == at;
}

}  // namespace

// A pair owns its nested list, so that every path that drops a pair (a
// replaced value, a failed copy, a refused unpack) releases it.
struct nvpair {
    std::string name;
    nvp_type_t type;
    uint64_t u64 = 0;
    std::string str;
    nvlist_t *list = nullptr;
    nvpair() = default;
    nvpair(const nvpair &) = delete;
    nvpair &operator=(const nvpair &) = delete;
    ~nvpair();
};

struct nvlist {
    std::vector<std::unique_ptr<nvpair>> pairs;
};

nvpair::~nvpair() { delete list; }

namespace {

nvlist_t *new_list() {
    if (fail_now()) return nullptr;
    return new (std::nothrow) nvlist;
}

nvpair *find(const nvlist_t *nvl, const char *name) {
    for (auto &p : nvl->pairs)
        if (p->name == name) return p.get();
    return nullptr;
}

nvlist_t *copy_list(const nvlist_t *src);

// Add or replace a pair; the value is set by fill on the new pair.
template <class Fill>
int put(nvlist_t *nvl, const char *name, nvp_type_t type, Fill fill) {
    if (nvl == nullptr || name == nullptr) return EINVAL;
    if (fail_now()) return ENOMEM;
    try {
        auto p = std::make_unique<nvpair>();
        p->name = name;
        p->type = type;
        if (!fill(*p)) return ENOMEM;
        for (auto &q : nvl->pairs) {
            if (q->name == name) {
                q = std::move(p);
                return 0;
            }
        }
        nvl->pairs.push_back(std::move(p));
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

nvlist_t *copy_list(const nvlist_t *src) {
    nvlist_t *dst = new_list();
    if (dst == nullptr) return nullptr;
    try {
        for (auto &p : src->pairs) {
            auto q = std::make_unique<nvpair>();
            q->name = p->name;
            q->type = p->type;
            q->u64 = p->u64;
            q->str = p->str;
            if (p->list != nullptr) {
                q->list = copy_list(p->list);
                if (q->list == nullptr) {
                    delete dst;
                    return nullptr;
                }
            }
            dst->pairs.push_back(std::move(q));
        }
    } catch (...) {
        delete dst;
        return nullptr;
    }
    return dst;
}

void put_u32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void patch_u32(std::string &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The largest count or length a packed field holds (lowered by tests).
std::atomic<uint64_t> g_field_max{UINT32_MAX};

bool field_fits(uint64_t n) { return n <= g_field_max.load(std::memory_order_relaxed); }

// Append n as a 32-bit field; false when the field cannot hold it.
bool put_len(std::string &out, uint64_t n) {
    if (!field_fits(n)) return false;
    put_u32(out, static_cast<uint32_t>(n));
    return true;
}

// Pack nvl, itself nested depth levels deep, onto out: 0, EINVAL when the
// nesting is deeper than unpack accepts, EOVERFLOW when a count or a length
// does not fit its field.  A nested list is packed in place and its length
// filled in afterwards.
int pack_into(const nvlist_t *nvl, std::string &out, int depth) {
    if (depth > kMaxDepth) return EINVAL;
    out.append("NVL1", 4);
    if (!put_len(out, nvl->pairs.size())) return EOVERFLOW;
    for (auto &p : nvl->pairs) {
        out.push_back(static_cast<char>(p->type));
        if (!put_len(out, p->name.size())) return EOVERFLOW;
        out.append(p->name);
        switch (p->type) {
        case NVP_TYPE_UINT64: put_u64(out, p->u64); break;
        case NVP_TYPE_STRING:
            if (!put_len(out, p->str.size())) return EOVERFLOW;
            out.append(p->str);
            break;
        case NVP_TYPE_NVLIST: {
            size_t at = out.size();
            put_u32(out, 0);
            if (int rc = pack_into(p->list, out, depth + 1); rc != 0) return rc;
            size_t inner = out.size() - at - 4;
            if (!field_fits(inner)) return EOVERFLOW;
            patch_u32(out, at, static_cast<uint32_t>(inner));
            break;
        }
        }
    }
    return 0;
}

// True when nvl holds lists nested more than levels deep below it.  Looks
// no further than that, so a list nested without bound costs no deep
// recursion.
bool nests_deeper(const nvlist_t *nvl, int levels) {
    for (auto &p : nvl->pairs) {
        if (p->type != NVP_TYPE_NVLIST || p->list == nullptr) continue;
        if (levels == 0 || nests_deeper(p->list, levels - 1)) return true;
    }
    return false;
}

struct Reader {
    const unsigned char *p;
    size_t left;
    bool u32(uint32_t &v) {
        if (left < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += 4;
        left -= 4;
        return true;
    }
    bool u64(uint64_t &v) {
        if (left < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += 8;
        left -= 8;
        return true;
    }
    bool bytes(size_t n, std::string &s) {
        if (left < n) return false;
        s.assign(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

// 0, EINVAL (malformed) or ENOMEM.
int unpack_from(Reader &r, nvlist_t **out, int depth) {
    if (depth > kMaxDepth) return EINVAL;
    std::string magic;
    uint32_t count = 0;
    if (!r.bytes(4, magic) || magic != "NVL1" || !r.u32(count)) return EINVAL;
    // Each pair takes at least 1 + 4 bytes: refuse counts the input cannot hold.
    if (count > r.left / 5) return EINVAL;
    nvlist_t *nvl = new_list();
    if (nvl == nullptr) return ENOMEM;
    int rc = 0;
    try {
        // A packed list never holds a name twice; input that does is not
        // one that nvlist_pack made.
        std::unordered_set<std::string> seen;
        for (uint32_t i = 0; i < count && rc == 0; ++i) {
            if (r.left < 1) { rc = EINVAL; break; }
            int type = *r.p;
            ++r.p;
            --r.left;
            uint32_t nlen = 0;
            std::string name;
            if (!r.u32(nlen) || !r.bytes(nlen, name) || name.find('\0') != std::string::npos) {
                rc = EINVAL;
                break;
            }
            if (!seen.insert(name).second) {
                rc = EINVAL;
                break;
            }
            auto q = std::make_unique<nvpair>();
            q->name = std::move(name);
            q->type = static_cast<nvp_type_t>(type);
            if (type == NVP_TYPE_UINT64) {
                if (!r.u64(q->u64)) rc = EINVAL;
            } else if (type == NVP_TYPE_STRING) {
                uint32_t slen = 0;
                if (!r.u32(slen) || !r.bytes(slen, q->str) ||
                    q->str.find('\0') != std::string::npos)
                    rc = EINVAL;
            } else if (type == NVP_TYPE_NVLIST) {
                uint32_t llen = 0;
                if (!r.u32(llen) || llen > r.left) {
                    rc = EINVAL;
                } else {
                    Reader inner{r.p, llen};
                    rc = unpack_from(inner, &q->list, depth + 1);
                    if (rc == 0 && inner.left != 0) rc = EINVAL;
                    r.p += llen;
                    r.left -= llen;
                }
            } else {
                rc = EINVAL;
            }
            if (rc == 0) nvl->pairs.push_back(std::move(q));
        }
    } catch (...) {
        rc = ENOMEM;
    }
    if (rc != 0) {
        delete nvl;
        return rc;
    }
    *out = nvl;
    return 0;
}

}  // namespace

extern "C" {

void nvpair_test_fail_alloc_at(long n) { g_fail_at.store(n > 0 ? g_allocs.load() + n : 0); }

void nvpair_test_set_field_max(uint64_t max) {
    g_field_max.store(max == 0 || max > UINT32_MAX ? UINT32_MAX : max);
}

int nvlist_alloc(nvlist_t **nvlp, unsigned, int) {
    if (nvlp == nullptr) return EINVAL;
    *nvlp = new_list();
    return *nvlp == nullptr ? ENOMEM : 0;
}

void nvlist_free(nvlist_t *nvl) { delete nvl; }

int nvlist_dup(const nvlist_t *nvl, nvlist_t **nvlp, int) {
    if (nvl == nullptr || nvlp == nullptr) return EINVAL;
    nvlist_t *c = copy_list(nvl);
    if (c == nullptr) return ENOMEM;
    *nvlp = c;
    return 0;
}

int nvlist_add_uint64(nvlist_t *nvl, const char *name, uint64_t val) {
    return put(nvl, name, NVP_TYPE_UINT64, [&](nvpair &p) {
        p.u64 = val;
        return true;
    });
}

int nvlist_add_string(nvlist_t *nvl, const char *name, const char *val) {
    if (val == nullptr) return EINVAL;
    return put(nvl, name, NVP_TYPE_STRING, [&](nvpair &p) {
        p.str = val;
        return true;
    });
}

int nvlist_add_nvlist(nvlist_t *nvl, const char *name, const nvlist_t *val) {
    if (val == nullptr) return EINVAL;
    // val goes one level below nvl: refuse what could never be unpacked.
    if (nests_deeper(val, kMaxDepth - 1)) return EINVAL;
    return put(nvl, name, NVP_TYPE_NVLIST, [&](nvpair &p) {
        p.list = copy_list(val);
        return p.list != nullptr;
    });
}

int nvlist_lookup_uint64(const nvlist_t *nvl, const char *name, uint64_t *val) {
    if (nvl == nullptr || name == nullptr) return EINVAL;
    nvpair *p = find(nvl, name);
    if (p == nullptr || p->type != NVP_TYPE_UINT64) return ENOENT;
    if (val != nullptr) *val = p->u64;
    return 0;
}

int nvlist_lookup_string(const nvlist_t *nvl, const char *name, const char **val) {
    if (nvl == nullptr || name == nullptr) return EINVAL;
    nvpair *p = find(nvl, name);
    if (p == nullptr || p->type != NVP_TYPE_STRING) return ENOENT;
    if (val != nullptr) *val = p->str.c_str();
    return 0;
}

int nvlist_lookup_nvlist(const nvlist_t *nvl, const char *name, nvlist_t **val) {
    if (nvl == nullptr || name == nullptr) return EINVAL;
    nvpair *p = find(nvl, name);
    if (p == nullptr || p->type != NVP_TYPE_NVLIST) return ENOENT;
    if (val != nullptr) *val = p->list;
    return 0;
}

nvpair_t *nvlist_next_nvpair(const nvlist_t *nvl, const nvpair_t *prev) {
    if (nvl == nullptr) return nullptr;
    size_t i = 0;
    if (prev != nullptr) {
        while (i < nvl->pairs.size() && nvl->pairs[i].get() != prev) ++i;
        ++i;
    }
    return i < nvl->pairs.size() ? nvl->pairs[i].get() : nullptr;
}

const char *nvpair_name(const nvpair_t *p) { return p ? p->name.c_str() : nullptr; }
nvp_type_t nvpair_type(const nvpair_t *p) { return p ? p->type : static_cast<nvp_type_t>(0); }

int nvpair_value_uint64(const nvpair_t *p, uint64_t *val) {
    if (p == nullptr || p->type != NVP_TYPE_UINT64) return EINVAL;
    if (val) *val = p->u64;
    return 0;
}
int nvpair_value_string(const nvpair_t *p, const char **val) {
    if (p == nullptr || p->type != NVP_TYPE_STRING) return EINVAL;
    if (val) *val = p->str.c_str();
    return 0;
}
int nvpair_value_nvlist(const nvpair_t *p, nvlist_t **val) {
    if (p == nullptr || p->type != NVP_TYPE_NVLIST) return EINVAL;
    if (val) *val = p->list;
    return 0;
}

int nvlist_pack(const nvlist_t *nvl, char **bufp, size_t *lenp) {
    if (nvl == nullptr || bufp == nullptr || lenp == nullptr) return EINVAL;
    try {
        std::string out;
        if (int rc = pack_into(nvl, out, 0); rc != 0) return rc;
        if (fail_now()) return ENOMEM;
        char *b = static_cast<char *>(std::malloc(out.size() == 0 ? 1 : out.size()));
        if (b == nullptr) return ENOMEM;
        std::memcpy(b, out.data(), out.size());
        *bufp = b;
        *lenp = out.size();
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int nvlist_unpack(const char *buf, size_t len, nvlist_t **nvlp) {
    if (buf == nullptr || nvlp == nullptr) return EINVAL;
    Reader r{reinterpret_cast<const unsigned char *>(buf), len};
    nvlist_t *nvl = nullptr;
    int rc = unpack_from(r, &nvl, 0);
    if (rc != 0) return rc;
    if (r.left != 0) {
        delete nvl;
        return EINVAL;
    }
    *nvlp = nvl;
    return 0;
}

}  // extern "C"
