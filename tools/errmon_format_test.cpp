// errmon's event lines: string escaping, the fields of each family of
// event, kernel record headers and time stamps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>
#include <string>
#include <vector>

#include "console_kmsg.h"
#include "event_format.h"
#include "monitor_session.h"
#include "output.h"
#include "viradode_nvpair.h"

namespace {

using namespace std::string_literals;

// Compares errmon's finished text byte for byte with what is expected, for strings, kernel record
// headers and events. An Event is either filled in by hand or made by capture_events from the
// library's em_event_t, and then goes through format_event, whose flag picks the one-line form
// (false) or JSON (true). Time stamps follow the process's time zone, so tests that compare them
// use the EventLines fixture, which sets UTC first. The remaining tests cover what lies around the
// formatting: the bounded queue, the line buffer on a real pipe and the level an event is given.
TEST(ErrmonFormat, JsonStrings) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
        {"a\0b"s, "\"a\\u0000b\""},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
        {"\x80", "\"\\ufffd\""},                                              // lone continuation
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                                   // overlong NUL
        {"\xc1\xbf", "\"\\ufffd\\ufffd\""},
        {"\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},                        // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                        // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},             // above U+10FFFF
        {"\xf5\xff", "\"\\ufffd\\ufffd\""},
        {"x\xe2\x82", "\"x\\ufffd\\ufffd\""},                                 // cut short at the end
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},                                // cut short by ASCII
    };
    for (const auto &c : cases) EXPECT_EQ(errmon::json_string(c.in), c.want) << c.want;
}

TEST(ErrmonFormat, PlainStringsStayOnOneLine) {
    EXPECT_EQ(errmon::plain_string("a\"b\\c\nd\te\x01\x7f\xc3\xa9"s),
              "\"a\\\"b\\\\c\\nd\\te\\x01\\x7f\xc3\xa9\"");
}

// Time stamps in UTC, so that the expected texts hold everywhere.
class EventLines : public ::testing::Test {
protected:
    // This runs before each test of the fixture, so the other zone that IsoTime leaves behind is
    // replaced before the next one. tzset makes the C library take up the changed TZ.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Whole seconds are kT / 1000000 = 1766569296. The six digits of the fraction all differ, so a
// lost or swapped digit shows.
constexpr int64_t kT = 1766569296123456;  // 2025-12-24T09:41:36.123456Z

TEST_F(EventLines, IsoTime) {
    EXPECT_EQ(errmon::iso_time(kT), "2025-12-24T09:41:36.123456+00:00");
    EXPECT_EQ(errmon::iso_time(0), "1970-01-01T00:00:00.000000+00:00");
    // In a POSIX TZ string the offset is what must be added to local time to get UTC, so -5:30
    // lies east: 09:41:36 becomes 15:11:36, printed with +05:30.
    setenv("TZ", "XST-5:30", 1);  // a zone with minutes in its offset
    tzset();
    EXPECT_EQ(errmon::iso_time(kT), "2025-12-24T15:11:36.123456+05:30");
}

TEST(KmsgHeader, Fields) {
    struct Case {
        std::string raw;
        bool valid;
        unsigned prio;
        uint64_t seq, usec;
    };
    // A valid header needs three numbers before the semicolon: "14,9,12;" passes without a flags
    // field, "3,1;" does not. Further fields such as caller=T1 are tolerated. The priority is
    // expected undivided, facility and level together, as in 14 = 1 * 8 + 6.
    const std::vector<Case> cases = {
        {"3,1234,5678901,-;EDAC MC0: 1 CE\n", true, 3, 1234, 5678901},
        {"6,0,0,c,caller=T1;text\n SUBSYSTEM=edac\n", true, 6, 0, 0},
        {"191,18446744073709551615,1,-;x", false, 0, 0, 0},  // seq beyond 19 digits
        {"14,9,12;short header", true, 14, 9, 12},
        {"3,x,1,-;bad seq", false, 0, 0, 0},
        {"3,1;two fields", false, 0, 0, 0},
        {"no header at all\n", false, 0, 0, 0},
        {"3,1,2,-\n;newline before the semicolon", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        vhost::KmsgRecordInfo r = vhost::parse_kmsg_header(c.raw);
        EXPECT_EQ(r.valid, c.valid) << c.raw;
        // A rejected header has no numbers to compare. If the validity itself was wrong, the check
        // above has already failed, and comparing the fields would only add noise.
        if (!c.valid || !r.valid) continue;
        EXPECT_EQ(r.prio, c.prio) << c.raw;
        EXPECT_EQ(r.seq, c.seq) << c.raw;
        EXPECT_EQ(r.usec, c.usec) << c.raw;
    }
}

TEST_F(EventLines, Console) {
    errmon::Event e;
    e.family = errmon::Family::Console;
    e.time_us = kT;
    e.time_source = errmon::TimeSource::Kernel;
    e.priority = 3;
    e.seq = 1234;
    // The trailing blank belongs to the key and must survive, which is why the key is quoted in
    // the plain form too.
    e.key = "edac ";
    e.file = "/etc/viradode/edac.conf";
    e.msg = "kern.err: EDAC \"MC0\"\n";
    // Priority 3 is facility 3 >> 3 = 0 (kern) and level 3 & 7 = 3 (err). The newline at the end
    // of the message comes out as \n, so the event stays on one line.
    EXPECT_EQ(errmon::format_event(e, false),
              "2025-12-24T09:41:36.123456+00:00 console kern.err seq=1234 key=\"edac \" "
              "file=\"/etc/viradode/edac.conf\" msg=\"kern.err: EDAC \\\"MC0\\\"\\n\"");
    EXPECT_EQ(errmon::format_event(e, true),
              "{\"time\":\"2025-12-24T09:41:36.123456+00:00\",\"family\":\"console\",\"time_source\":\"kernel\","
              "\"priority\":3,\"facility\":\"kern\",\"level\":\"err\",\"seq\":1234,\"key\":\"edac \","
              "\"file\":\"/etc/viradode/edac.conf\",\"msg\":\"kern.err: EDAC \\\"MC0\\\"\\n\"}");
    // Without a kernel record (another host): no priority, no sequence
    // number, a missing file is null.
    e.priority.reset();
    e.seq.reset();
    e.file.reset();
    e.time_source = errmon::TimeSource::Errmon;
    EXPECT_EQ(errmon::format_event(e, true),
              "{\"time\":\"2025-12-24T09:41:36.123456+00:00\",\"family\":\"console\",\"time_source\":\"errmon\","
              "\"key\":\"edac \",\"file\":null,\"msg\":\"kern.err: EDAC \\\"MC0\\\"\\n\"}");
    // The shift binds tighter than the or, so this is 23 * 8 + 7 = 191. facility_name takes the
    // whole priority and drops the low three bits itself.
    EXPECT_EQ(errmon::facility_name(23 << 3 | 7), "local7");
    // A facility without a name here is given as its number.
    EXPECT_EQ(errmon::facility_name(12 << 3), "12");
    // level_name looks at the low three bits only: 100 & 7 = 4.
    EXPECT_STREQ(errmon::level_name(12 << 3 | 4), "warning");
}

TEST_F(EventLines, CapturedConsoleEventOffTheKernelLog) {
    // A callback that is not on a kernel-log reading thread: time of the
    // call, no record fields.
    char key[] = "ecc", msg[] = "kern.err: x";
    // Zeroed, so whatever is not set below is null or 0; the event must then come out without a
    // file.
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    ev.ev_key = key;
    ev.ev_msg = msg;
    // Taken before the call, as a lower bound for the stamp that capture_events takes from the
    // clock.
    int64_t before = errmon::now_us();
    std::vector<errmon::Event> got = errmon::capture_events(&ev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].family, errmon::Family::Console);
    EXPECT_EQ(got[0].time_source, errmon::TimeSource::Errmon);
    EXPECT_GE(got[0].time_us, before);
    EXPECT_FALSE(got[0].priority.has_value());
    EXPECT_EQ(*got[0].key, "ecc");
    EXPECT_FALSE(got[0].file.has_value());
}

TEST_F(EventLines, EccModulesCorrectedAndUncorrectedApart) {
    // An EDAC snapshot: a module with its label, then the controller's own
    // entry "mc0" for what it could not attribute.
    kstat_ce_entry_t tab[2];
    std::memset(tab, 0, sizeof tab);
    std::strcpy(tab[0].ce_name, "DIMM_A1");
    tab[0].ce_cnt[0] = 2;
    // More than 32 bits hold, so a count narrowed on its way to the text would show.
    tab[0].ce_cnt[1] = 5000000000ULL;
    std::strcpy(tab[1].ce_name, "mc0");
    tab[1].ce_cnt[0] = 1;
    kro_ecc_info_t ei{};
    ei.ei_is_qor4u = 1;
    ei.ei_kstat_tab = tab;
    ei.ei_nent = 2;
    // Deliberately unlike the sum of the table: the expected ce=3 is 2 + 1 from the entries, not
    // this total.
    ei.ei_total = 7;
    em_event_t ev{};
    ev.ev_type = KRO_EM_ECC;
    ev.ev_ecc_info = &ei;
    std::vector<errmon::Event> got = errmon::capture_events(&ev);
    ASSERT_EQ(got.size(), 1u);
    errmon::Event e = got[0];
    // The captured stamp is the time of the call; a fixed one makes the whole line comparable.
    e.time_us = kT;
    // The controller's own entry is marked as not attributed in the plain form, while JSON gives
    // it a null label. Its count still goes into the totals.
    EXPECT_EQ(errmon::format_event(e, false),
              "2025-12-24T09:41:36.123456+00:00 ecc ce=3 ue=5000000000 \"DIMM_A1\" ce=2 ue=5000000000 "
              "\"mc0 (not attributed)\" ce=1 ue=0");
    EXPECT_EQ(errmon::format_event(e, true),
              "{\"time\":\"2025-12-24T09:41:36.123456+00:00\",\"family\":\"ecc\",\"time_source\":\"errmon\","
              "\"ce\":3,\"ue\":5000000000,\"modules\":[{\"controller\":0,\"label\":\"DIMM_A1\",\"ce\":2,"
              "\"ue\":5000000000},{\"controller\":0,\"label\":null,\"ce\":1,\"ue\":0}]}");

    // What changed between two snapshots: signed, only the changed modules.
    kstat_ce_entry_t later[2];
    std::memcpy(later, tab, sizeof later);
    later[0].ce_cnt[0] = 0;  // a reset
    later[1].ce_cnt[1] = 4;
    kro_ecc_info_t ei2 = ei;
    ei2.ei_kstat_tab = later;
    // The result is later minus earlier. DIMM_A1 falls from 2 to 0 corrected, giving -2, and its
    // unchanged 5000000000 uncorrected give 0. The entry mc0 gains 4 uncorrected. The totals are
    // the sums of these, -2 and 4, so a reset may make them negative.
    errmon::Event d = errmon::ecc_difference_event(&ei, &ei2, kT);
    ASSERT_EQ(d.modules.size(), 2u);
    EXPECT_EQ(d.modules[0].name, "DIMM_A1");
    EXPECT_EQ(d.modules[0].ce, -2);
    EXPECT_EQ(d.modules[1].ue, 4);
    EXPECT_EQ(d.ce, -2);
    EXPECT_EQ(d.ue, 4);
    EXPECT_EQ(errmon::format_event(d, true),
              "{\"time\":\"2025-12-24T09:41:36.123456+00:00\",\"family\":\"ecc\",\"time_source\":\"errmon\","
              "\"ce\":-2,\"ue\":4,\"modules\":[{\"controller\":0,\"label\":\"DIMM_A1\",\"ce\":-2,\"ue\":0,"
              "\"state\":\"changed\"},{\"controller\":0,\"label\":null,\"ce\":0,\"ue\":4,\"state\":\"changed\"}],"
              "\"difference\":true}");
}

TEST_F(EventLines, FaultReportWithTheLogsTime) {
    nvlist_t *e = nullptr, *det = nullptr;
    ASSERT_EQ(nvlist_alloc(&e, 0, 0), 0);
    ASSERT_EQ(nvlist_alloc(&det, 0, 0), 0);
    nvlist_add_string(e, "class", "ereport.cpu.corvane-A.ce");
    nvlist_add_uint64(e, "ena", 17);
    nvlist_add_string(det, "cpu", "0\"1");
    nvlist_add_nvlist(e, "detector", det);
    nvlist_add_uint64(e, "viradode_fma_todsec", static_cast<uint64_t>(kT / 1000000));
    nvlist_add_uint64(e, "viradode_fma_todnsec", 123456789);
    // The list of reports ends with a null pointer.
    struct nvlist *events[2] = {e, nullptr};
    kro_ecc_info_t f{};
    f.ei_is_qor4u = 1;
    f.ei_total = 1;
    // The event type is the same as for memory counters. Here there is a list of reports and no
    // counter table, and the event comes out in the fma family.
    f.ei_fma_events = events;
    em_event_t ev{};
    ev.ev_type = KRO_EM_ECC;
    ev.ev_ecc_info = &f;
    std::vector<errmon::Event> got = errmon::capture_events(&ev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].time_source, errmon::TimeSource::Log);
    // The report's nanoseconds are cut to microseconds, 123456789 / 1000 = 123456. Dividing and
    // multiplying by 1000000 strips the fraction from kT first, so the sum is kT again.
    EXPECT_EQ(got[0].time_us, kT / 1000000 * 1000000 + 123456);
    // Numbers stay bare in JSON, but the nested detector list is flattened into one string, with
    // the quote inside its value escaped. The plain form below quotes the numbers as well.
    EXPECT_EQ(errmon::format_event(got[0], true),
              "{\"time\":\"2025-12-24T09:41:36.123456+00:00\",\"family\":\"fma\",\"time_source\":\"log\","
              "\"class\":\"ereport.cpu.corvane-A.ce\",\"event\":{\"class\":\"ereport.cpu.corvane-A.ce\",\"ena\":17,"
              "\"detector\":\"{cpu=0\\\"1}\",\"viradode_fma_todsec\":1766569296,\"viradode_fma_todnsec\":123456789}}");
    EXPECT_EQ(errmon::format_event(got[0], false),
              "2025-12-24T09:41:36.123456+00:00 fma class=\"ereport.cpu.corvane-A.ce\" event: "
              "class=\"ereport.cpu.corvane-A.ce\" ena=\"17\" detector=\"{cpu=0\\\"1}\" "
              "viradode_fma_todsec=\"1766569296\" viradode_fma_todnsec=\"123456789\"");
    nvlist_free(det);
    nvlist_free(e);
}

TEST(EventQueue, FullQueueCountsWhatItDrops) {
    errmon::EventQueue q(3);
    std::vector<errmon::Event> five(5);
    // A single push may exceed the capacity: three of the five events stay and the other two are
    // only counted.
    q.push(std::move(five));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_EQ(q.take(2).size(), 2u);
    // take returns at most the number asked for, and here just the one event left, without waiting
    // for ten.
    EXPECT_EQ(q.take(10).size(), 1u);
    EXPECT_EQ(q.size(), 0u);
}

TEST(LineBuffer, CountsLinesNotWritten) {
    // Without this the write to the closed pipe further down would raise SIGPIPE and end the test
    // process.
    errmon::install_output_signals();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errmon::LineBuffer b;
    b.add("one");
    b.add("two");
    EXPECT_EQ(b.unwritten_lines(), 2u);
    // With a timeout of 0 nothing is waited for; an empty pipe has room for both lines at once.
    EXPECT_EQ(b.write(p[1], 0, "pipe"), errmon::WriteResult::Ok);
    EXPECT_EQ(b.unwritten_lines(), 0u);
    char buf[16] = {};
    // Four bytes for each line, newline included. The buffer is larger and zeroed, so the text is
    // terminated for the comparison below.
    ASSERT_EQ(read(p[0], buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "one\ntwo\n");
    // Only the read end goes. The write end stays open, so the next write meets a pipe without a
    // reader, and its line must remain counted as unwritten.
    close(p[0]);
    b.add("three");
    EXPECT_EQ(b.write(p[1], 0, "pipe"), errmon::WriteResult::Closed);  // EPIPE: SIGPIPE is ignored
    EXPECT_EQ(b.unwritten_lines(), 1u);
    close(p[1]);
}

}  // namespace

namespace {

TEST(EventLevel, ErrorsAtErrCorrectedAtWarning) {
    using errmon::Event;
    using errmon::Family;
    struct Case {
        const char *name;
        Event e;
        int level;
    };
    auto console = [](std::optional<unsigned> prio) {
        Event e;
        e.family = Family::Console;
        e.priority = prio;
        return e;
    };
    auto ecc = [](int64_t ce, int64_t ue) {
        Event e;
        e.family = Family::Ecc;
        e.ce = ce;
        e.ue = ue;
        return e;
    };
    Event fma;
    fma.family = Family::Fma;
    // A matched console message is at least an error, whatever its record said: 6 is raised to 3,
    // and 3 * 8 + 7 = 31 has level 7 and is raised too, while 2 and 0 are already more severe and
    // stay. For ECC one uncorrected error is enough for 3; corrected errors alone give 4.
    const std::vector<Case> cases = {
        {"matched info record", console(6), 3},
        {"matched daemon.debug record", console(3 * 8 + 7), 3},
        {"crit record keeps its level", console(2), 2},
        {"emerg", console(0), 0},
        {"no record", console(std::nullopt), 3},
        {"uncorrected", ecc(4, 1), 3},
        {"corrected only", ecc(4, 0), 4},
        {"fault report", fma, 3},
    };
    for (const Case &c : cases) EXPECT_EQ(errmon::event_level(c.e), c.level) << c.name;
}

}  // namespace
