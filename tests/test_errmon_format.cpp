// errmon's event lines: string escaping and the ECC snapshot summary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tools/errmon/event_format.h"

namespace {

using namespace std::string_literals;

// Compares the formatter's output with exact literal text, in its JSON form and its plain console
// form. The first two tests call the string escapers directly; the others reach them through
// format_event, whose second argument selects JSON when true. Events and snapshots are local
// structs whose pointers lead to buffers the test owns, so those must outlive each call. The
// snapshot test reuses one event and points it at a new snapshot for each step.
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
    // Unlike the JSON form, 7f is escaped here and control bytes take two hex digits, while valid
    // UTF-8 still passes through.
    EXPECT_EQ(errmon::plain_string("a\"b\\c\nd\te\x01\x7f\xc3\xa9"s),
              "\"a\\\"b\\\\c\\nd\\te\\x01\\x7f\xc3\xa9\"");
}

TEST(ErrmonFormat, ConsoleEvent) {
    char key[] = "ecc";
    char file[] = "mon.conf";
    char msg[] = "kern.err: EDAC \"MC0\"\n";
    // Zeroed pointers stand for absent fields: "-" on the console, null in JSON.
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    ev.ev_key = key;
    ev.ev_msg = msg;
    EXPECT_EQ(errmon::format_event(&ev, false), "gen key=\"ecc\" file=- msg=\"kern.err: EDAC \\\"MC0\\\"\\n\"");
    ev.ev_cfname = file;
    EXPECT_EQ(errmon::format_event(&ev, true),
              "{\"type\":\"gen\",\"key\":\"ecc\",\"file\":\"mon.conf\","
              "\"msg\":\"kern.err: EDAC \\\"MC0\\\"\\n\",\"ecc\":null}");
}

TEST(ErrmonFormat, EccSnapshots) {
    // Kernel statistics table: three counters per module; unnamed entries
    // are left out.
    kstat_ce_entry_t tab[3];
    // Zeroing leaves tab[1] nameless although ei_nent counts it, so output goes from MC0 to the
    // third entry.
    std::memset(tab, 0, sizeof tab);
    std::strcpy(tab[0].ce_name, "MC0");
    tab[0].ce_cnt[0] = 2;
    tab[0].ce_cnt[1] = 0;
    // Needs more than 32 bits; a truncated counter would print 705032704.
    tab[0].ce_cnt[2] = 5000000000ULL;
    std::strcpy(tab[2].ce_name, "MC\x01");
    tab[2].ce_cnt[0] = 1;
    kro_ecc_info_t ei{};
    ei.ei_kstat_tab = tab;
    ei.ei_nent = 3;
    // Differs from the sum of the counters, which shows that the total is taken from this field.
    ei.ei_total = 7;
    em_event_t ev{};
    ev.ev_type = KRO_EM_ECC;
    ev.ev_ecc_info = &ei;
    EXPECT_EQ(errmon::format_event(&ev, false),
              "ecc key=- file=- msg=- total=7 modules: \"MC0\"=2/0/5000000000 \"MC\\x01\"=1/0/0");
    EXPECT_EQ(errmon::format_event(&ev, true),
              "{\"type\":\"ecc\",\"key\":null,\"file\":null,\"msg\":null,\"ecc\":{\"total\":7,"
              "\"modules\":[{\"name\":\"MC0\",\"counts\":[2,0,5000000000]},"
              "{\"name\":\"MC\\u0001\",\"counts\":[1,0,0]}],\"fma_events\":[]}}");

    // 256-entry table with one counter, names of the full 8 bytes.
    std::vector<qor4m_ce_entry_t> m(KRO_QOR4M_NENT);
    std::memset(m.data(), 0, m.size() * sizeof m[0]);
    std::memcpy(m[5].ce_name, "DIMM0123", 8);  // no terminating NUL
    m[5].ce_count = 4;
    kro_ecc_info_t q{};
    // ei_nent stays 0, yet entry 5 must be printed: this table's length does not come from that
    // field.
    q.ei_qor4m_tab = m.data();
    q.ei_total = 4;
    ev.ev_ecc_info = &q;
    EXPECT_EQ(errmon::format_event(&ev, false), "ecc key=- file=- msg=- total=4 modules: \"DIMM0123\"=4");

    // A fault event: its pairs in order, with nested lists.
    nvlist_t *e = nullptr, *det = nullptr;
    ASSERT_EQ(nvlist_alloc(&e, 0, 0), 0);
    ASSERT_EQ(nvlist_alloc(&det, 0, 0), 0);
    nvlist_add_string(e, "class", "ereport.cpu.corvane-A.ce");
    // Integer pair values come out as quoted text in both forms, hence "17".
    nvlist_add_uint64(e, "ena", 17);
    nvlist_add_string(det, "cpu", "0\"1");
    nvlist_add_nvlist(e, "detector", det);
    struct nvlist *events[2] = {e, nullptr};
    kro_ecc_info_t f{};
    f.ei_is_qor4u = 1;
    f.ei_total = 1;
    f.ei_fma_events = events;
    ev.ev_ecc_info = &f;
    // The nested list is first turned into text, {cpu=0"1}, then escaped as a whole, so its quote
    // gets one backslash.
    EXPECT_EQ(errmon::format_event(&ev, false),
              "ecc key=- file=- msg=- total=1 event: class=\"ereport.cpu.corvane-A.ce\" ena=\"17\" "
              "detector=\"{cpu=0\\\"1}\"");
    EXPECT_EQ(errmon::format_event(&ev, true),
              "{\"type\":\"ecc\",\"key\":null,\"file\":null,\"msg\":null,\"ecc\":{\"total\":1,"
              "\"modules\":[],\"fma_events\":[{\"class\":\"ereport.cpu.corvane-A.ce\",\"ena\":\"17\","
              "\"detector\":\"{cpu=0\\\"1}\"}]}}");
    // Adding det to e copied it, so both lists are freed.
    nvlist_free(det);
    nvlist_free(e);

    // A snapshot with no table at all still reports its total.
    kro_ecc_info_t empty{};
    // Also drops the pointer to f, whose event array still names the freed list.
    ev.ev_ecc_info = &empty;
    EXPECT_EQ(errmon::format_event(&ev, false), "ecc key=- file=- msg=- total=0");
}

}  // namespace
