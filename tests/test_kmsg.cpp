// The /dev/kmsg console driver: record rendering, escape decoding, pieces,
// and the driver's operations on a host root whose dev/kmsg is a plain file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console_kmsg.h"
#include "host.h"
#include "linux_host.h"

using vhost::kmsg_copy_piece;
using vhost::render_kmsg_record;

namespace {

using namespace std::string_literals;

struct RenderCase {
    const char *name;
    std::string raw;
    std::string want;
};

TEST(KmsgRender, Records) {
    const std::vector<RenderCase> cases = {
        {"kernel error", "3,123,456789,-;EDAC MC0: 1 CE error\n", "kern.err: EDAC MC0: 1 CE error"},
        {"continuation lines dropped", "14,5,0,-;hello\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n",
         "user.info: hello"},
        {"extra header field, no newline", "6,1,2,c,extra;text", "kern.info: text"},
        {"every level", "7,1,0,-;d\n", "kern.debug: d"},
        {"emerg", "0,1,0,-;e\n", "kern.emerg: e"},
        {"mail.warning", "20,1,0,-;m\n", "mail.warning: m"},
        {"ftp.notice", "93,1,0,-;f\n", "ftp.notice: f"},
        {"unnamed facility 12", "99,1,0,-;x\n", "12.err: x"},
        {"local0.alert", "129,1,0,-;x\n", "local0.alert: x"},
        {"local7.debug", "191,1,0,-;x\n", "local7.debug: x"},
        {"facility past local7", "2047,1,0,-;x\n", "255.debug: x"},
        {"empty text", "6,1,0,-;\n", "kern.info: "},
        {"semicolon inside the text", "6,1,0,-;a;b\n", "kern.info: a;b"},
        {"escaped backslash", "6,1,0,-;a\\x5cb\n", "kern.info: a\\b"},
        {"escaped tab and newline", "6,1,0,-;t\\x09x\\x0ay\n", "kern.info: t\tx\ny"},
        {"upper-case hex", "6,1,0,-;\\xFF\\xfE\n", "kern.info: \xff\xfe"},
        {"no double decoding", "6,1,0,-;\\x5cx41\n", "kern.info: \\x41"},
        {"incomplete escape at the end", "6,1,0,-;ab\\x4", "kern.info: ab\\x4"},
        {"incomplete escape before newline", "6,1,0,-;ab\\x4\n", "kern.info: ab\\x4"},
        {"not hex", "6,1,0,-;\\xzz \\q \\\n", "kern.info: \\xzz \\q \\"},
        {"decoded NUL kept", "3,1,0,-;head\\x00tail\n", "kern.err: head\0tail"s},
        {"raw NUL and binary bytes pass", "3,1,0,-;a\0b\x80\xff\n"s, "kern.err: a\0b\x80\xff"s},
        {"no header", "no header here\nmore", "no header here"},
        {"prio not numeric", "abc,1,0,-;x\n", "abc,1,0,-;x"},
        {"semicolon only after the first line", "foo\nbar;baz\n", "foo"},
        // The part before the ';' would parse as a header ("6" is a valid
        // prio); the newline before the ';' makes it no header.
        {"newline before the semicolon, valid prio", "6,1\nfoo;bar\n", "6,1"},
        {"empty record", "", ""},
        {"escapes decoded without header", "junk\\x41\n", "junkA"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(render_kmsg_record(c.raw), c.want) << c.name;
    }
}

TEST(KmsgRender, MegabyteRecords) {
    const size_t mib = 1024 * 1024;
    std::string plain = "4,9,0,-;" + std::string(mib, 'a') + "\n K=v\n";
    std::string got = render_kmsg_record(plain);
    EXPECT_EQ(got, "kern.warning: " + std::string(mib, 'a'));

    std::string escaped = "4,9,0,-;";
    for (size_t i = 0; i < mib / 4; ++i) escaped += "\\x41";
    escaped += "\n";
    EXPECT_EQ(render_kmsg_record(escaped), "kern.warning: " + std::string(mib / 4, 'A'));
}

// Deliver a rendered text piece by piece through a buffer with guard bytes.
std::vector<std::string> pieces(const std::string &text, int data_max) {
    std::vector<std::string> out;
    const char guard = '\x5a';
    std::vector<char> buf(static_cast<size_t>(data_max) + 16, guard);
    size_t off = 0;
    do {
        std::fill(buf.begin(), buf.end(), guard);
        size_t n = kmsg_copy_piece(std::string_view(text).substr(off), buf.data(), data_max);
        for (size_t i = static_cast<size_t>(data_max); i < buf.size(); ++i)
            if (buf[i] != guard) ADD_FAILURE() << "wrote past data_max " << data_max;
        if (n < static_cast<size_t>(data_max)) EXPECT_EQ(buf[n], '\0');
        else EXPECT_EQ(buf[static_cast<size_t>(data_max)], guard);
        out.emplace_back(buf.data(), n);
        off += n;
        if (n == 0) break;
    } while (off < text.size());
    return out;
}

TEST(KmsgRender, Pieces) {
    struct Case {
        size_t size;
        int data_max;
        std::vector<size_t> want;  // piece sizes
    };
    const std::vector<Case> cases = {
        {0, 1024, {0}},
        {10, 1024, {10}},
        {1023, 1024, {1023}},
        {1024, 1024, {1024}},
        {1025, 1024, {1024, 1}},
        {3 * 1024 + 5, 1024, {1024, 1024, 1024, 5}},
        {3, 1, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        std::string text;
        for (size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
        auto got = pieces(text, c.data_max);
        std::vector<size_t> sizes;
        std::string joined;
        for (auto &p : got) {
            sizes.push_back(p.size());
            joined += p;
        }
        EXPECT_EQ(sizes, c.want) << "size " << c.size << " max " << c.data_max;
        EXPECT_EQ(joined, text);
    }
    // NUL bytes count as text; a megabyte arrives in 1024 pieces.
    std::string nul = "ab\0cd"s;
    auto got = pieces(nul, 2);
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "\0c"s, "d"}));
    std::string big(1024 * 1024, 'x');
    EXPECT_EQ(pieces(big, 1024).size(), 1024u);
    // No room at all: nothing is written, nothing consumed.
    char one = '\x5a';
    EXPECT_EQ(kmsg_copy_piece("abc", &one, 0), 0u);
    EXPECT_EQ(one, '\x5a');
}

// The driver on a host root whose dev/kmsg is a plain file: reading starts
// at the end, one appended record per read, pieces, poll while a rest is
// pending, an empty text when nothing is there.
class KmsgDriver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kmsgroot.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/dev");
        append("6,1,0,-;old record\n");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void append(const std::string &rec) {
        std::ofstream f(root_ + "/dev/kmsg", std::ios::app | std::ios::binary);
        f << rec;
    }
    std::string root_;
};

TEST_F(KmsgDriver, ReadsAppendedRecordsInPieces) {
    vhost::LinuxHost h(root_);
    int fd = h.log_open("/dev/log");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(h.log_register_console(fd), 0);

    char ctl[24];
    std::memset(ctl, 0x5a, sizeof ctl);
    char data[9];
    int flags = 7;
    // Nothing new since registration.
    ASSERT_EQ(h.log_getmsg(fd, ctl, 24, data, 8, &flags), 0);
    EXPECT_STREQ(data, "");
    EXPECT_EQ(flags, 0);
    for (char c : ctl) EXPECT_EQ(c, 0);

    append("3,2,0,-;abcdefghijklm\n K=v\n");
    short rev = 0;
    ASSERT_EQ(h.log_poll(fd, 0, &rev), 1);
    EXPECT_EQ(rev, vhost::LOG_POLLIN);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        std::memset(data, 0x5a, sizeof data);
        ASSERT_EQ(h.log_getmsg(fd, ctl, 24, data, 8, &flags), 0);
        EXPECT_EQ(data[8], '\x5a');  // never past the limit
        got.append(data, strnlen(data, 8));
        if (i < 2) {
            // The rest is pending: ready even with a zero time-out.
            rev = 0;
            EXPECT_EQ(h.log_poll(fd, 0, &rev), 1);
            EXPECT_EQ(rev, vhost::LOG_POLLIN);
        }
    }
    EXPECT_EQ(got, "kern.err: abcdefghijklm");

    append("14,3,0,-;next\n");
    ASSERT_EQ(h.log_getmsg(fd, ctl, 24, data, 8, &flags), 0);
    EXPECT_EQ(std::string(data, strnlen(data, 8)), "user.inf");
    ASSERT_EQ(h.log_getmsg(fd, ctl, 24, data, 8, &flags), 0);
    EXPECT_STREQ(data, "o: next");

    EXPECT_EQ(h.log_getmsg(fd, ctl, 24, data, 0, &flags), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(h.log_close(fd), 0);
    EXPECT_EQ(h.log_poll(fd, 0, &rev), -1);
    EXPECT_EQ(errno, EBADF);
}

// The kernel's answers a plain file never gives, through the driver's read
// seam: each step fails with its errno or delivers its record; a record
// longer than the read's buffer gets EINVAL and stays, as in the kernel.
struct ReadStep {
    int err;
    std::string rec;
};
std::vector<ReadStep> g_steps;
size_t g_next = 0;
size_t g_largest_read = 0;

ssize_t scripted_read(int, void *buf, size_t len) {
    g_largest_read = std::max(g_largest_read, len);
    if (g_next >= g_steps.size()) {
        errno = EAGAIN;
        return -1;
    }
    const ReadStep &s = g_steps[g_next];
    if (s.err != 0) {
        ++g_next;
        errno = s.err;
        return -1;
    }
    if (len < s.rec.size()) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(buf, s.rec.data(), s.rec.size());
    ++g_next;
    return static_cast<ssize_t>(s.rec.size());
}

TEST_F(KmsgDriver, KernelReadErrors) {
    const std::string big(40000, 'b');       // more than the first buffer
    const std::string huge(2 << 20, 'h');    // more than the largest one
    struct Case {
        const char *name;
        std::vector<ReadStep> steps;
        int rc;               // of the first getmsg
        int err;              // its errno when it fails
        std::string want;     // the text delivered
        size_t read_at_least; // the largest read asked for at least this
    };
    const std::vector<Case> cases = {
        {"overwritten records skipped", {{EPIPE, ""}, {0, "3,9,0,-;after the gap\n"}}, 0, 0,
         "kern.err: after the gap", 0},
        {"overwritten twice, interrupted once",
         {{EPIPE, ""}, {EINTR, ""}, {EPIPE, ""}, {0, "6,12,0,-;x\n"}}, 0, 0, "kern.info: x", 0},
        {"oversized record grows the buffer", {{0, "4,1,0,-;" + big + "\n K=v\n"}}, 0, 0,
         "kern.warning: " + big, big.size()},
        {"record beyond the largest buffer", {{0, "4,1,0,-;" + huge + "\n"}}, -1, EINVAL, "",
         size_t{1} << 20},
        {"other read error reported", {{EIO, ""}}, -1, EIO, "", 0},
        {"nothing there", {}, 0, 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_steps = c.steps;
        g_next = 0;
        g_largest_read = 0;
        vhost::kmsg_set_read(scripted_read);
        vhost::LinuxHost h(root_);
        int fd = h.log_open("/dev/log");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(h.log_register_console(fd), 0);
        std::vector<char> data(4096 + 1);
        std::string got;
        int rc = 0;
        do {
            errno = 0;
            rc = h.log_getmsg(fd, nullptr, 0, data.data(), 4096, nullptr);
            if (rc != 0) break;
            got.append(data.data(), strnlen(data.data(), 4096));
        } while (strnlen(data.data(), 4096) == 4096);
        EXPECT_EQ(rc, c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_GE(g_largest_read, c.read_at_least);
        EXPECT_LE(g_largest_read, size_t{1} << 20);  // growth is bounded
        if (c.rc == 0) {
            EXPECT_EQ(g_next, c.steps.size());  // every answer was read
        }
        vhost::kmsg_set_read(nullptr);
        h.log_close(fd);
    }
}

// Each piece comes with its record: priority, sequence number, time, the
// mark of a loss before it (EPIPE), and whether more pieces follow.  A
// record of the kernel's largest size is one piece of a reader's message.
TEST_F(KmsgDriver, EachPieceCarriesItsRecord) {
    const std::string longest = std::string(1014, 'l') + " EDAC";  // 1020 bytes of text
    const std::string beyond(5000, 'b');
    g_steps = {{0, "6,10,5000,-;first\n"},
               {EPIPE, ""},
               {0, "3,20,6000,-;after the gap\n"},
               {0, "28,21,7000,-;" + longest + "\n"},
               {0, "4,22,8000,-;" + beyond + "\n"}};
    g_next = 0;
    vhost::kmsg_set_read(scripted_read);
    vhost::LinuxHost h(root_);
    int fd = h.log_open("/dev/log");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(h.log_register_console(fd), 0);
    struct Piece {
        vhost::LogCtl ctl;
        std::string text;
    };
    std::vector<Piece> got;
    constexpr size_t kLimit = 2048;  // the library reader's data limit
    std::vector<char> data(kLimit + 1);
    for (;;) {
        vhost::LogCtl ctl;
        std::memset(&ctl, 0x5a, sizeof ctl);
        ASSERT_EQ(h.log_getmsg(fd, reinterpret_cast<char *>(&ctl), sizeof ctl, data.data(),
                               static_cast<int>(kLimit), nullptr),
                  0);
        if ((ctl.lc_flags & vhost::LOGCTL_RECORD) == 0) {
            EXPECT_EQ(ctl.lc_flags, 0u);  // nothing more: a zeroed control part
            break;
        }
        got.push_back(Piece{ctl, std::string(data.data(), strnlen(data.data(), kLimit))});
    }
    vhost::kmsg_set_read(nullptr);
    h.log_close(fd);
    ASSERT_EQ(got.size(), 6u);
    using vhost::LOGCTL_LOST, vhost::LOGCTL_MORE, vhost::LOGCTL_RECORD;
    EXPECT_EQ(got[0].ctl.lc_flags, LOGCTL_RECORD);
    EXPECT_EQ(got[0].ctl.lc_seq, 10u);
    EXPECT_EQ(got[0].ctl.lc_prio, 6u);
    EXPECT_EQ(got[0].ctl.lc_usec, 5000u);
    EXPECT_EQ(got[1].ctl.lc_flags, LOGCTL_RECORD | LOGCTL_LOST);
    EXPECT_EQ(got[1].ctl.lc_seq, 20u);
    EXPECT_EQ(got[1].text, "kern.err: after the gap");
    EXPECT_EQ(got[2].ctl.lc_flags, LOGCTL_RECORD);  // one piece, the prefix with it
    EXPECT_EQ(got[2].text, "daemon.warning: " + longest);
    EXPECT_EQ(got[2].ctl.lc_prio, 28u);
    std::string whole;
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(got[i].ctl.lc_seq, 22u);
        EXPECT_EQ(got[i].ctl.lc_flags, LOGCTL_RECORD | (i < 5 ? LOGCTL_MORE : 0u)) << i;
        whole += got[i].text;
    }
    EXPECT_EQ(whole, "kern.warning: " + beyond);
}

TEST_F(KmsgDriver, OpenFailsWithoutTheLog) {
    std::filesystem::remove(root_ + "/dev/kmsg");
    vhost::LinuxHost h(root_);
    EXPECT_EQ(h.log_open("/dev/log"), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
