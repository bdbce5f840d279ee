// enomem.h - host operations whose state lives in standard containers: a
// C++ allocation that fails in them is the operation's failure, with
// ENOMEM, as a failed malloc in a system call would be.
#ifndef VIRADODE_ENOMEM_H
#define VIRADODE_ENOMEM_H

#include <cerrno>
#include <new>

namespace vhost {

template <class F>
auto or_enomem(F &&op, decltype(op()) failure) noexcept -> decltype(op()) {
    try {
        return op();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return failure;
    }
}

}  // namespace vhost

#endif
