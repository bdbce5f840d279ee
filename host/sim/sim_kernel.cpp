// The simulated kernel.
#include "sim_kernel.h"

#include <memory>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace vhost {

// One open kstat handle: its own copies of the kstats looked up through it.
// (KstatCtl stays opaque; each host has its own record behind it.)
struct SimKernel::Handle {
    // A Kstat with the simulation's own fields behind it: kstat_lookup hands out the base part and
    // kstat_read casts back to reach key and data, so a Kstat passed to kstat_read must come from
    // kstat_lookup.
    struct Entry : Kstat {
        std::tuple<std::string, int, std::string> key;
        std::vector<uint8_t> data;
    };
    // A list, because callers hold pointers to entries: adding more does not move the earlier
    // ones.
    std::list<Entry> entries;
};

namespace {
// A plain cast that checks nothing: look the result up in handles_ before following the pointer.
SimKernel::Handle *as_handle(KstatCtl *kc) { return reinterpret_cast<SimKernel::Handle *>(kc); }
}  // namespace

SimKernel::SimKernel() = default;

SimKernel::~SimKernel() {
    for (Handle *h : handles_) delete h;
}

long SimKernel::sys_info(int cmd, char *buf, long count) {
    std::string answer;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++sys_info_calls_[cmd];
        if (cmd == SI_MACHINE) answer = machine_;
        else if (cmd == SI_RELEASE) answer = release_;
    }
    if (answer.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (buf != nullptr && count > 0) {
        std::snprintf(buf, static_cast<size_t>(count), "%s", answer.c_str());
    }
    // The result is the size needed including the NUL, even when buf is too small: for "sun4u" and
    // a count of 3, buf gets "su" and the return value is 6.
    return static_cast<long>(answer.size() + 1);
}

int SimKernel::sys_info_calls(int cmd) {
    std::lock_guard<std::mutex> g(lock_);
    return sys_info_calls_[cmd];
}

// ------------------------------------------------------------ kernel image

void SimKernel::add_symbol(const std::string &name, uint64_t addr, int type) {
    std::lock_guard<std::mutex> g(lock_);
    // Type 0 is what kvm_nlist reports for a missing symbol, so a symbol added with 0 is stored as
    // 1.
    symbols_[name] = {addr, type == 0 ? 1 : type};
}

void SimKernel::remove_symbol(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    symbols_.erase(name);
}

// Regions in mem_ neither overlap nor touch, and this method keeps it so, which lets kvm_kread
// answer from a single region. A 16-byte poke at 0x1008, with 16 bytes already at 0x1000, gives
// one region of 24 bytes at 0x1000.
void SimKernel::poke(uint64_t addr, const void *data, size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    if (n == 0) return;
    const auto *src = static_cast<const uint8_t *>(data);
    // Merge every region that overlaps or touches [addr, addr + n).
    uint64_t lo = addr, hi = addr + n;
    // This finds the first region that starts after addr. As regions are disjoint, just the one
    // before it can reach addr; the >= below also takes one that ends exactly there.
    auto it = mem_.upper_bound(addr);
    if (it != mem_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= addr) it = prev;
    }
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> merged;
    while (it != mem_.end() && it->first <= hi) {
        lo = std::min(lo, it->first);
        hi = std::max(hi, it->first + it->second.size());
        merged.emplace_back(it->first, std::move(it->second));
        it = mem_.erase(it);
    }
    std::vector<uint8_t> region(hi - lo, 0);
    for (auto &[start, bytes] : merged) std::memcpy(region.data() + (start - lo), bytes.data(), bytes.size());
    // Written last, so the new bytes win where they overlap old ones.
    std::memcpy(region.data() + (addr - lo), src, n);
    mem_[lo] = std::move(region);
}

void SimKernel::fail_read_at(uint64_t addr, int err) {
    std::lock_guard<std::mutex> g(lock_);
    if (err == 0) read_err_.erase(addr);
    else read_err_[addr] = err;
}

// A max of 0 is a real limit that makes a read return 0 bytes; a negative one removes the limit.
// It applies to reads that start exactly at addr, as fail_read_at does.
void SimKernel::short_read_at(uint64_t addr, long max) {
    std::lock_guard<std::mutex> g(lock_);
    if (max < 0) read_max_.erase(addr);
    else read_max_[addr] = max;
}

void *SimKernel::kvm_open(const char *errprefix) {
    std::lock_guard<std::mutex> g(lock_);
    ++kvm_open_calls_;
    kvm_prefix_ = errprefix != nullptr ? errprefix : "";
    if (kvm_open_err_ != 0) {
        errno = kvm_open_err_;
        return nullptr;
    }
    return &kvm_handle_;
}

int SimKernel::kvm_nlist(void *kd, NlistEntry *nl) {
    std::lock_guard<std::mutex> g(lock_);
    ++kvm_nlist_calls_;
    if (kd != &kvm_handle_ || nl == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The list ends at an entry with a null name. Missing symbols are zeroed and counted, so 0
    // means that all were found and a positive result leaves errno alone.
    int missing = 0;
    for (; nl->n_name != nullptr; ++nl) {
        auto it = symbols_.find(nl->n_name);
        if (it == symbols_.end()) {
            nl->n_type = 0;
            nl->n_value = 0;
            ++missing;
        } else {
            nl->n_value = it->second.first;
            nl->n_type = it->second.second;
        }
    }
    return missing;
}

long SimKernel::kvm_kread(void *kd, uint64_t addr, void *buf, size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    ++kvm_kread_calls_;
    if (kd != &kvm_handle_) {
        errno = EINVAL;
        return -1;
    }
    if (auto e = read_err_.find(addr); e != read_err_.end()) {
        errno = e->second;
        return -1;
    }
    auto it = mem_.upper_bound(addr);
    if (it == mem_.begin()) {
        errno = EFAULT;
        return -1;
    }
    --it;
    uint64_t end = it->first + it->second.size();
    if (addr >= end) {
        errno = EFAULT;
        return -1;
    }
    // A read that runs past the end of its region is cut short: 8 bytes asked at 0x100c of a
    // 16-byte region at 0x1000 give 4.
    size_t got = std::min<uint64_t>(n, end - addr);
    if (auto m = read_max_.find(addr); m != read_max_.end())
        got = std::min<size_t>(got, static_cast<size_t>(m->second));
    if (got != 0) std::memcpy(buf, it->second.data() + (addr - it->first), got);
    return static_cast<long>(got);
}

// -------------------------------------------------------- kernel statistics

SimKernel::Def &SimKernel::def(const std::string &module, int inst, const std::string &name) {
    // Creates the kstat when it is not there, so setting a value or a read error makes it visible
    // to kstat_lookup without add_kstat. The caller holds lock_.
    return kstats_[Key{module, inst, name}];
}

void SimKernel::put_named(Def &d, size_t index, const void *v, size_t n) {
    // Entries lie back to back, so entry index needs index + 1 whole entries of space; growth
    // fills skipped entries with zeros.
    size_t off = index * KSTAT_NAMED_SIZE + KSTAT_NAMED_VALUE_OFFSET;
    size_t need = (index + 1) * KSTAT_NAMED_SIZE;
    if (d.data.size() < need) d.data.resize(need, 0);
    // The whole value field is cleared first, so a 4-byte value does not keep bytes of a longer
    // one set earlier. n must fit in that field.
    std::memset(d.data.data() + off, 0, KSTAT_NAMED_SIZE - KSTAT_NAMED_VALUE_OFFSET);
    std::memcpy(d.data.data() + off, v, n);
}

void SimKernel::add_kstat(const std::string &module, int inst, const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    kstats_[Key{module, inst, name}] = Def{};
}

void SimKernel::remove_kstat(const std::string &module, int inst, const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    kstats_.erase(Key{module, inst, name});
}

void SimKernel::set_named_u64(const std::string &module, int inst, const std::string &name,
                              size_t index, uint64_t v) {
    std::lock_guard<std::mutex> g(lock_);
    put_named(def(module, inst, name), index, &v, sizeof v);
}

void SimKernel::set_named_u32(const std::string &module, int inst, const std::string &name,
                              size_t index, uint32_t v) {
    std::lock_guard<std::mutex> g(lock_);
    put_named(def(module, inst, name), index, &v, sizeof v);
}

void SimKernel::set_named_string(const std::string &module, int inst, const std::string &name,
                                 size_t index, const std::string &s) {
    std::lock_guard<std::mutex> g(lock_);
    strings_.push_back(s);
    const char *p = strings_.back().c_str();
    // The stored value is a pointer, not the text: it refers to the copy in strings_, not to the
    // caller's s.
    put_named(def(module, inst, name), index, &p, sizeof p);
}

void SimKernel::set_named_null_string(const std::string &module, int inst,
                                      const std::string &name, size_t index) {
    std::lock_guard<std::mutex> g(lock_);
    const char *p = nullptr;
    put_named(def(module, inst, name), index, &p, sizeof p);
}

void SimKernel::set_raw(const std::string &module, int inst, const std::string &name,
                        std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> g(lock_);
    def(module, inst, name).data = std::move(data);
}

void SimKernel::set_data_size(const std::string &module, int inst, const std::string &name,
                              size_t size) {
    std::lock_guard<std::mutex> g(lock_);
    // Shrinking cuts off values already set, and a later put_named grows the block again if its
    // entry does not fit, so set the size after the values.
    def(module, inst, name).data.resize(size, 0);
}

void SimKernel::fail_kstat_read(const std::string &module, int inst, const std::string &name,
                                int err) {
    std::lock_guard<std::mutex> g(lock_);
    def(module, inst, name).read_err = err;
}

std::vector<std::string> SimKernel::kstat_lookups() {
    std::lock_guard<std::mutex> g(lock_);
    return lookups_;
}

KstatCtl *SimKernel::kstat_open() {
    std::lock_guard<std::mutex> g(lock_);
    ++kstat_open_calls_;
    if (open_err_ != 0) {
        errno = open_err_;
        return nullptr;
    }
    // Owned by the unique_ptr until it is registered: if the insert throws, the handle is freed.
    auto h = std::make_unique<Handle>();
    handles_.insert(h.get());
    ++open_handles_;
    return reinterpret_cast<KstatCtl *>(h.release());
}

Kstat *SimKernel::kstat_lookup(KstatCtl *kc, const char *module, int inst, const char *name) {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded before the checks, so failed lookups show up as well.
    lookups_.push_back(std::string(module ? module : "") + ":" + std::to_string(inst) + ":" +
                       (name ? name : ""));
    Handle *h = as_handle(kc);
    if (handles_.count(h) == 0 || module == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    Key key{module, inst, name};
    if (kstats_.count(key) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // A repeated lookup returns the same entry, with the data of its last read still in it.
    for (auto &e : h->entries)
        if (e.key == key) return &e;
    auto &e = h->entries.emplace_back();
    e.key = key;
    e.ks_data = nullptr;  // filled by kstat_read
    e.ks_data_size = 0;
    return &e;
}

int SimKernel::kstat_read(KstatCtl *kc, Kstat *ks, void *buf) {
    std::lock_guard<std::mutex> g(lock_);
    ++kstat_read_calls_;
    if (handles_.count(as_handle(kc)) == 0 || ks == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *e = static_cast<Handle::Entry *>(ks);
    // Looked up again by key, since the kstat may have been removed after kstat_lookup; that gives
    // ENXIO here, not ENOENT.
    auto it = kstats_.find(e->key);
    if (it == kstats_.end()) {
        errno = ENXIO;
        return -1;
    }
    if (it->second.read_err != 0) {
        errno = it->second.read_err;
        return -1;
    }
    // A snapshot: later changes to the kstat stay unseen until the next read, which may also move
    // the block and leave old ks_data pointers dangling.
    e->data = it->second.data;
    e->ks_data = e->data.empty() ? nullptr : e->data.data();
    e->ks_data_size = e->data.size();
    // buf comes without a size, so it must have room for the whole block.
    if (buf != nullptr && !e->data.empty()) std::memcpy(buf, e->data.data(), e->data.size());
    return 0;
}

int SimKernel::kstat_close(KstatCtl *kc) {
    std::lock_guard<std::mutex> g(lock_);
    ++kstat_close_calls_;
    Handle *h = as_handle(kc);
    if (handles_.erase(h) == 0) {
        errno = EINVAL;
        return -1;
    }
    // Freed even when a close error is set: the caller gets -1, but the handle and the Kstat
    // pointers from it are gone.
    delete h;
    --open_handles_;
    if (close_err_ != 0) {
        errno = close_err_;
        return -1;
    }
    return 0;
}

}  // namespace vhost
