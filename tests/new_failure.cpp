// Replacement of the global operator new and delete for the test programs:
// counts allocations and fails the armed one (see new_failure.h).
#include "new_failure.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Sends the replaced forms of new through one counter, so that a test can make a chosen allocation
// fail. fail_new_at turns a relative position into an absolute allocation number, allocate
// compares the running count with it, and new_failed tells whether that number was reached. The
// throwing forms turn a null from allocate into std::bad_alloc, while the nothrow forms hand it
// on. Memory comes from malloc or posix_memalign, both of which free accepts, so the delete forms
// can ignore size and alignment.
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};  // absolute allocation number, 0: none
std::atomic<bool> g_failed{false};

void *allocate(std::size_t n, std::size_t align) noexcept {
    // The atomic increment gives concurrent callers different numbers, so no two of them can both
    // be the armed allocation.
    long k = ++g_count;
    long f = g_fail_at.load(std::memory_order_relaxed);
    if (f != 0 && k == f) {
        g_failed.store(true);
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failed allocation, whereas new must
    // return a non-null pointer for zero bytes.
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    void *p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void *allocate_or_throw(std::size_t n, std::size_t align) {
    void *p = allocate(n, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace testkit {

void fail_new_at(long n) {
    g_failed.store(false);
    // After 10 allocations, fail_new_at(1) stores 11, the number the next allocation draws.
    g_fail_at.store(n > 0 ? g_count.load() + n : 0);
}

bool new_failed() { return g_failed.load(); }

}  // namespace testkit

void *operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void *operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void *operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
