// kernel_file.h - reading one small file of sysfs or /proc, or of a copy of
// such a tree below --root, which anyone may have filled.
//
// An attribute of sysfs or /proc is a regular file whose text fits in a
// page.  Anything else in its place is not read: the last component is not
// followed when it is a symbolic link (directories on the way may be links,
// as sysfs links its devices), opening never blocks (a FIFO opens at once
// and is then refused), the descriptor must be a regular file, and at most
// max bytes are read.
#ifndef VIRADODE_KERNEL_FILE_H
#define VIRADODE_KERNEL_FILE_H

#include <cstddef>
#include <string>

namespace vhost {

// The first max bytes (at most 4096) of the regular file path into out;
// false with errno when it cannot be opened (ELOOP for a final symbolic
// link), is not a regular file (EINVAL) or a read fails.
bool read_kernel_file(const std::string &path, size_t max, std::string &out);

}  // namespace vhost

#endif
