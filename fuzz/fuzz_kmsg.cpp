// libFuzzer target: the kernel-log driver on arbitrary records.  Each input
// is one raw record as read(2) of /dev/kmsg would return it; it is rendered,
// delivered through the driver (its read replaced) in pieces of a size the
// input chooses, and the pieces must join to the rendered text with no byte
// written past the reader's limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "console_kmsg.h"
#include "linux_host.h"

namespace {

std::string_view g_record;
bool g_delivered = false;

ssize_t fuzz_read(int, void *buf, size_t len) {
    if (g_delivered) {
        errno = EAGAIN;
        return -1;
    }
    if (len < g_record.size()) {
        errno = EINVAL;  // the record stays for a larger read
        return -1;
    }
    std::memcpy(buf, g_record.data(), g_record.size());
    g_delivered = true;
    return static_cast<ssize_t>(g_record.size());
}

constexpr std::string_view kLevels[8] = {"emerg",  "alert", "crit", "err",
                                         "warning", "notice", "info", "debug"};

// The text carries a "<facility>.<level>: " prefix exactly when the record
// has a header; a text never holds more than the record's first line.
void check_render(std::string_view raw, const std::string &text) {
    size_t semi = raw.find(';');
    size_t nl = raw.find('\n');
    bool header = semi != std::string_view::npos && (nl == std::string_view::npos || semi < nl);
    if (header) {
        size_t comma = raw.find(',');
        std::string_view digits = raw.substr(0, std::min(comma, semi));
        header = !digits.empty() && digits.size() <= 9 &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    size_t first_line = nl == std::string_view::npos ? raw.size() : nl;
    if (!header) {
        if (text.size() > first_line) std::abort();
        return;
    }
    size_t dot = text.find('.');
    size_t colon = text.find(": ");
    if (dot == std::string::npos || colon == std::string::npos || dot > colon) std::abort();
    std::string_view level(text.data() + dot + 1, colon - dot - 1);
    bool known = false;
    for (auto l : kLevels) known = known || l == level;
    if (!known) std::abort();
    if (text.size() - colon - 2 > first_line - semi - 1) std::abort();
}

std::string g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "viradode-fuzz-kmsg-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/dev");
    FILE *f = std::fopen((g_root + "/dev/kmsg").c_str(), "w");
    if (f == nullptr) std::abort();
    std::fclose(f);
    std::atexit([] { std::filesystem::remove_all(g_root); });
    vhost::kmsg_set_read(fuzz_read);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int data_max = 1 + data[0] % 64 * 32;  // 1 .. 2017 bytes a piece
    g_record = std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string text = vhost::render_kmsg_record(g_record);
    check_render(g_record, text);
    if (g_record.empty()) return 0;  // read(2) never returns an empty record

    static vhost::LinuxHost host(g_root);
    int fd = host.log_open("/dev/log");
    if (fd < 0 || host.log_register_console(fd) != 0) std::abort();
    g_delivered = false;
    size_t off = 0;
    do {
        // Exactly data_max bytes: ASan reports any write past the limit.
        std::vector<char> buf(static_cast<size_t>(data_max));
        if (host.log_getmsg(fd, nullptr, 0, buf.data(), data_max, nullptr) != 0) {
            // Only a record beyond the driver's largest buffer may fail.
            if (errno != EINVAL || g_record.size() <= 1024 * 1024) std::abort();
            host.log_close(fd);
            return 0;
        }
        // Each piece is the next part of the text, NUL-terminated when shorter
        // than the limit.
        size_t k = std::min(text.size() - off, static_cast<size_t>(data_max));
        if (std::memcmp(buf.data(), text.data() + off, k) != 0) std::abort();
        if (k < buf.size() && buf[k] != '\0') std::abort();
        off += k;
        if (off < text.size()) {
            short rev = 0;
            if (host.log_poll(fd, 0, &rev) != 1 || rev != vhost::LOG_POLLIN) std::abort();
        }
    } while (off < text.size());
    // Everything delivered: nothing more is pending.
    std::vector<char> buf(static_cast<size_t>(data_max));
    if (host.log_getmsg(fd, nullptr, 0, buf.data(), data_max, nullptr) != 0 || buf[0] != '\0')
        std::abort();
    host.log_close(fd);
    return 0;
}
