// The harness library: messages to standard error with their level, or into
// a capture list for tests.
#include "krotest.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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

extern "C" int kro_message(int, int level, int, int, const char *fmt, ...) {
    if (fmt == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);

    std::lock_guard<std::mutex> g(g_lock);
    if (g_capture) {
        g_messages.push_back({level, std::move(text)});
        return 0;
    }
    if (level > shown_up_to()) return 0;
    std::fprintf(stderr, "%s: %s%s", level_name(level), text.c_str(),
                 (!text.empty() && text.back() == '\n') ? "" : "\n");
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
