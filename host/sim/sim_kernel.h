// sim_kernel.h - the simulated kernel: machine class and release, kernel
// memory with its symbols, and kernel statistics.
//
// Kernel memory is a set of byte regions at kernel addresses.  A read must
// start inside a region; it returns the bytes up to the region's end (a
// short read when the region ends first), or fails with EFAULT.  A read at
// a given start address can be made to fail or to return fewer bytes.
//
// Kernel statistics are defined by module, instance and name with a data
// block; named ones are built element by element (48 bytes each, value at
// offset 32).  String elements hold the address of a NUL-terminated string
// that the simulated kernel keeps alive for its own lifetime.  Every call
// can be made to fail; each kstat_open gives a handle with its own copy of
// the data blocks, valid until its kstat_close.
#ifndef VIRADODE_SIM_KERNEL_H
#define VIRADODE_SIM_KERNEL_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host.h"

namespace vhost {

class SimKernel {
public:
    SimKernel();
    ~SimKernel();
    SimKernel(const SimKernel &) = delete;
    SimKernel &operator=(const SimKernel &) = delete;

    // ---- system information
    // Machine class and release answered by sys_info ("" answers -1).
    void set_machine(const std::string &m) { machine_ = m; }
    void set_release(const std::string &r) { release_ = r; }
    long sys_info(int cmd, char *buf, long count);
    int sys_info_calls(int cmd);

    // ---- kernel image
    // kvm_open fails with err while set (0: opens).
    void fail_kvm_open(int err) { kvm_open_err_ = err; }
    // A symbol of the kernel image: its address and type (non-zero).
    void add_symbol(const std::string &name, uint64_t addr, int type = 1);
    void remove_symbol(const std::string &name);
    // Write bytes of kernel memory at addr (regions grow and merge).
    void poke(uint64_t addr, const void *data, size_t n);
    void poke_u32(uint64_t addr, uint32_t v) { poke(addr, &v, sizeof v); }
    void poke_i32(uint64_t addr, int32_t v) { poke(addr, &v, sizeof v); }
    // Reads starting at addr fail with err (0: clears).
    void fail_read_at(uint64_t addr, int err);
    // Reads starting at addr return at most max bytes (negative: clears).
    void short_read_at(uint64_t addr, long max);

    int kvm_open_calls() const { return kvm_open_calls_; }
    int kvm_nlist_calls() const { return kvm_nlist_calls_; }
    int kvm_kread_calls() const { return kvm_kread_calls_; }
    std::string kvm_last_prefix() const { return kvm_prefix_; }

    void *kvm_open(const char *errprefix);
    int kvm_nlist(void *kd, NlistEntry *nl);
    long kvm_kread(void *kd, uint64_t addr, void *buf, size_t n);

    // ---- kernel statistics
    // Define a kstat with an empty data block (replaces an existing one).
    void add_kstat(const std::string &module, int inst, const std::string &name);
    void remove_kstat(const std::string &module, int inst, const std::string &name);
    // Named value number index (the block grows to hold it).
    void set_named_u64(const std::string &module, int inst, const std::string &name,
                       size_t index, uint64_t v);
    void set_named_u32(const std::string &module, int inst, const std::string &name,
                       size_t index, uint32_t v);
    void set_named_string(const std::string &module, int inst, const std::string &name,
                          size_t index, const std::string &s);
    // A string element whose address is null.
    void set_named_null_string(const std::string &module, int inst, const std::string &name,
                               size_t index);
    // The whole data block, raw.
    void set_raw(const std::string &module, int inst, const std::string &name,
                 std::vector<uint8_t> data);
    // Cut or zero-extend the data block to size bytes.
    void set_data_size(const std::string &module, int inst, const std::string &name, size_t size);

    // Failures (err 0: clears).
    void fail_kstat_open(int err) { open_err_ = err; }
    void fail_kstat_close(int err) { close_err_ = err; }
    void fail_kstat_read(const std::string &module, int inst, const std::string &name, int err);

    int kstat_open_calls() const { return kstat_open_calls_; }
    int kstat_read_calls() const { return kstat_read_calls_; }
    int kstat_close_calls() const { return kstat_close_calls_; }
    int kstat_open_handles() const { return open_handles_; }
    // "module:inst:name" of every lookup, in order.
    std::vector<std::string> kstat_lookups();

    KstatCtl *kstat_open();
    Kstat *kstat_lookup(KstatCtl *kc, const char *module, int inst, const char *name);
    int kstat_read(KstatCtl *kc, Kstat *ks, void *buf);
    int kstat_close(KstatCtl *kc);

    struct Handle;  // what a KstatCtl of this kernel is

private:
    using Key = std::tuple<std::string, int, std::string>;
    struct Def {
        std::vector<uint8_t> data;
        int read_err = 0;
    };
    Def &def(const std::string &module, int inst, const std::string &name);
    void put_named(Def &d, size_t index, const void *v, size_t n);

    std::mutex lock_;
    std::string machine_ = "x86_64";
    std::string release_ = "6.1.0";
    std::map<int, int> sys_info_calls_;

    int kvm_open_err_ = 0;
    std::map<std::string, std::pair<uint64_t, int>> symbols_;
    std::map<uint64_t, std::vector<uint8_t>> mem_;  // start -> bytes
    std::map<uint64_t, int> read_err_;
    std::map<uint64_t, long> read_max_;
    int kvm_open_calls_ = 0, kvm_nlist_calls_ = 0, kvm_kread_calls_ = 0;
    std::string kvm_prefix_;
    char kvm_handle_ = 0;

    std::map<Key, Def> kstats_;
    std::list<std::string> strings_;  // kept alive for string elements
    int open_err_ = 0, close_err_ = 0;
    int kstat_open_calls_ = 0, kstat_read_calls_ = 0, kstat_close_calls_ = 0;
    int open_handles_ = 0;
    std::vector<std::string> lookups_;
    std::set<Handle *> handles_;
};

}  // namespace vhost

#endif
