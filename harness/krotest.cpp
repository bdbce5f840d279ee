// The harness library: messages to standard error with their level, or into
// a capture list for tests.
#include "krotest.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>

char *test_name = nullptr;

namespace {

struct Captured {
    int level;
    std::string text;
};

std::mutex g_lock;
bool g_capture = false;
std::deque<Captured> g_messages;  // deque: references stay valid on growth

const char *level_name(int level) {
    switch (level) {
    case 2: return "ERROR";
    case 3: return "WARNING";
    case 4: return "INFO";
    case 7: return "VERBOSE";
    case 8: return "DEBUG";
    default: return "MESSAGE";
    }
}

int shown_up_to() {
    const char *v = std::getenv("KROTEST_VERBOSE");
    if (v == nullptr || *v == '\0') return 4;
    int n = std::atoi(v);
    return n >= 2 ? 8 : 7;
}

}  // namespace

// Composes into a buffer on the stack; only a longer text needs the heap.
// When memory runs out the text is cut to what the buffer holds (printed)
// or dropped (captured): a message never ends the process.
extern "C" int kro_message(int, int level, int, int, const char *fmt, ...) {
    if (fmt == nullptr) return -1;
    char small[2048];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        small[0] = '\0';
        n = 0;
    }
    const char *text = small;
    size_t len = std::min(static_cast<size_t>(n), sizeof small - 1);
    std::string big;
    if (static_cast<size_t>(n) >= sizeof small) {
        try {
            big.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(big.data(), big.size(), fmt, ap2);
            big.resize(static_cast<size_t>(n));
            text = big.c_str();
            len = big.size();
        } catch (const std::bad_alloc &) {
        }
    }
    va_end(ap2);

    std::lock_guard<std::mutex> g(g_lock);
    if (g_capture) {
        try {
            g_messages.push_back({level, std::string(text, len)});
        } catch (const std::bad_alloc &) {
            return -1;
        }
        return 0;
    }
    if (level > shown_up_to()) return 0;
    std::fprintf(stderr, "%s: %s%s", level_name(level), text,
                 (len > 0 && text[len - 1] == '\n') ? "" : "\n");
    return 0;
}

extern "C" void krotest_capture_start(void) {
    std::lock_guard<std::mutex> g(g_lock);
    g_messages.clear();
    g_capture = true;
}

extern "C" void krotest_capture_stop(void) {
    std::lock_guard<std::mutex> g(g_lock);
    g_capture = false;
}

extern "C" size_t krotest_captured_count(void) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_messages.size();
}

extern "C" int krotest_captured_level(size_t i) {
    std::lock_guard<std::mutex> g(g_lock);
    return i < g_messages.size() ? g_messages[i].level : -1;
}

extern "C" const char *krotest_captured_text(size_t i) {
    std::lock_guard<std::mutex> g(g_lock);
    return i < g_messages.size() ? g_messages[i].text.c_str() : nullptr;
}
