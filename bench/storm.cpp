// storm: an error storm in the kernel log, read by a key monitor of the
// library beside a plain reader of /dev/kmsg (the ground truth), on this
// machine's kernel.  Root only: it writes the records to /dev/kmsg, with
// /proc/sys/kernel/printk_devkmsg lifted to "on" for the run (restored).
//
//   storm [-n RECORDS] [-r RATE,...] [-s STALL_MS]
//
// For each rate (records per second; 0: as fast as the writer goes) it logs
// RECORDS numbered records "EDAC MC0: 1 CE storm <tag> id=N" with the
// priorities err, warning, info and daemon.err in turn, and prints per
// reader the records delivered, the records lost (the plain reader counts
// the gaps in the sequence numbers; the library says it through
// kro_em_log_stats) and the rate of delivery, and for the library how many
// events carried a record other than their own (sequence number and
// priority checked against the plain reader's).  STALL_MS holds the
// library's first callback that long, so that the ring overruns under it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "viradode.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
    uint64_t seq;
    int prio;
};

// What a reader saw of the storm's records, by id.
struct Tally {
    std::mutex m;
    std::map<long, Seen> by_id;
    uint64_t lost = 0;
    Clock::time_point last;
    void add(long id, uint64_t seq, int prio) {
        std::lock_guard<std::mutex> g(m);
        by_id.emplace(id, Seen{seq, prio});
        last = Clock::now();
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return by_id.size();
    }
};

std::string g_tag;
Tally g_plain, g_lib;
std::atomic<int> g_stall_ms{0};
std::atomic<long> g_wrong{0};

long id_of(const char *text) {
    const char *p = std::strstr(text, g_tag.c_str());
    if (p == nullptr) return -1;
    p = std::strstr(p, " id=");
    return p != nullptr ? std::atol(p + 4) : -1;
}

void on_event(em_event_t *ev) {
    if (ev->ev_msg == nullptr) return;
    int stall = g_stall_ms.exchange(0);
    if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    long id = id_of(ev->ev_msg);
    kro_em_record_t rec;
    if (id < 0 || kro_em_event_record(ev, &rec) != 0) {
        ++g_wrong;
        return;
    }
    g_lib.add(id, rec.er_seq, rec.er_priority);
}

// The plain reader: /dev/kmsg from its end, every record, until stop.
void plain_reader(std::atomic<bool> &stop, std::atomic<bool> &ready) {
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || lseek(fd, 0, SEEK_END) < 0) {
        std::perror("storm: /dev/kmsg");
        std::exit(1);
    }
    ready = true;
    std::vector<char> buf(16384);
    long long last = -1;
    while (!stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size() - 1);
            if (n < 0 && errno == EPIPE) continue;
            if (n <= 0) break;
            buf[static_cast<size_t>(n)] = '\0';
            unsigned long long prio = 0, seq = 0;
            if (std::sscanf(buf.data(), "%llu,%llu,", &prio, &seq) != 2) continue;
            if (last >= 0 && seq > static_cast<unsigned long long>(last) + 1) g_plain.lost += seq - last - 1;
            last = static_cast<long long>(seq);
            const char *text = std::strchr(buf.data(), ';');
            long id = text != nullptr ? id_of(text) : -1;
            if (id >= 0) g_plain.add(id, seq, static_cast<int>(prio));
        }
    }
    close(fd);
}

void write_storm(long n, long rate) {
    int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("storm: /dev/kmsg");
        std::exit(1);
    }
    const int prios[] = {3, 4, 6, 27};
    auto t0 = Clock::now();
    char line[128];
    for (long i = 0; i < n; ++i) {
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(i * 1000000000LL / rate));
        int len = std::snprintf(line, sizeof line, "<%d>EDAC MC0: 1 CE storm %s id=%ld\n", prios[i % 4],
                                g_tag.c_str(), i);
        if (write(fd, line, static_cast<size_t>(len)) < 0) std::perror("storm: write");
    }
    close(fd);
}

std::string read_file(const char *path) {
    char b[64] = {};
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return "";
    if (std::fgets(b, sizeof b, f) == nullptr) b[0] = '\0';
    std::fclose(f);
    std::string s = b;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

bool write_file(const char *path, const std::string &v) {
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) return false;
    bool ok = std::fputs(v.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

void usage(FILE *out) {
    std::fprintf(out, "usage: storm [-n RECORDS] [-r RATE,...] [-s STALL_MS]\n");
}

}  // namespace

int main(int argc, char **argv) {
    long n = 20000;
    std::vector<long> rates = {1000, 10000, 100000, 0};
    int stall = 0;
    static const option longopts[] = {{"records", required_argument, nullptr, 'n'},
                                      {"rates", required_argument, nullptr, 'r'},
                                      {"stall", required_argument, nullptr, 's'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "n:r:s:h", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'n': n = std::atol(optarg); break;
        case 'r':
            rates.clear();
            for (char *p = optarg; *p != '\0';) {
                rates.push_back(std::strtol(p, &p, 10));
                if (*p == ',') ++p;
                else if (*p != '\0') {
                    usage(stderr);
                    return 2;
                }
            }
            break;
        case 's': stall = std::atoi(optarg); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (n <= 0 || optind != argc) {
        usage(stderr);
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "storm: writing to /dev/kmsg needs root\n");
        return 77;
    }
    const char *knob = "/proc/sys/kernel/printk_devkmsg";
    std::string saved = read_file(knob);
    if (!saved.empty() && !write_file(knob, "on\n")) std::fprintf(stderr, "storm: %s stays %s\n", knob, saved.c_str());

    std::printf("%-8s %-7s %9s %9s %12s %9s\n", "rate/s", "reader", "delivered", "lost", "records/s", "wrong");
    for (size_t r = 0; r < rates.size(); ++r) {
        g_tag = "t" + std::to_string(getpid()) + "x" + std::to_string(r);
        {
            std::scoped_lock g(g_plain.m, g_lib.m);
            g_plain.by_id.clear();
            g_lib.by_id.clear();
            g_plain.lost = 0;
        }
        g_wrong = 0;
        g_stall_ms = stall;
        std::atomic<bool> stop{false}, ready{false};
        std::thread plain(plain_reader, std::ref(stop), std::ref(ready));
        int id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_KEYWORD, ("storm " + g_tag).c_str(),
                                     KRO_EM_OPT_END);
        if (id < 0) {
            std::fprintf(stderr, "storm: the monitor could not be registered\n");
            return 1;
        }
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the monitor's reader is registered
        auto t0 = Clock::now();
        write_storm(n, rates[r]);
        // Until both readers have been quiet for a second.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto now = Clock::now();
            std::scoped_lock g(g_plain.m, g_lib.m);
            if (now - t0 > std::chrono::milliseconds(stall) + std::chrono::seconds(1) &&
                now - g_plain.last > std::chrono::seconds(1) && now - g_lib.last > std::chrono::seconds(1))
                break;
        }
        kro_em_log_stats_t st{};
        kro_em_log_stats(id, &st);
        kro_em_shutdown(id);
        stop = true;
        plain.join();
        long wrong = g_wrong;
        for (auto &[k, v] : g_lib.by_id) {
            auto it = g_plain.by_id.find(k);
            if (it != g_plain.by_id.end() && (it->second.seq != v.seq || it->second.prio != v.prio)) ++wrong;
        }
        auto secs = [&](Tally &t) {
            double s = std::chrono::duration<double>(t.last - t0).count();
            return s > 0 ? static_cast<double>(t.by_id.size()) / s : 0.0;
        };
        std::string label = rates[r] > 0 ? std::to_string(rates[r]) : "full";
        std::printf("%-8s %-7s %9zu %9llu %12.0f %9s\n", label.c_str(), "plain", g_plain.by_id.size(),
                    static_cast<unsigned long long>(g_plain.lost), secs(g_plain), "-");
        std::printf("%-8s %-7s %9zu %9llu %12.0f %9ld\n", label.c_str(), "library", g_lib.by_id.size(),
                    static_cast<unsigned long long>(st.ls_lost), secs(g_lib), wrong);
        std::fflush(stdout);
    }
    if (!saved.empty()) write_file(knob, saved + "\n");
    return 0;
}
