// Message lookup, composition and the catalog.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "errmon_int.h"
#include "kromsg.h"
#include "sim_fixture.h"

using testkit::captured;
using testkit::Recorder;
using testkit::SimTest;

namespace {

// Checks the text and level of the messages that reach a recorder, comparing texts byte for byte.
// A test either registers a monitor with an option the library does not know, which makes it emit
// a message, or calls kromsg directly, and then reads the result with captured(). The catalog
// handle kro_em_catd is shared state that a registration tries to open, so the host's catalog
// switch and NLSPATH have to be set before the registration that should see them.
class Messages : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
    }
};

TEST_F(Messages, DefaultTextsWithoutCatalog) {
    // The unknown option 9 does not make the registration fail: it still returns id 0, and one
    // error message is the only trace.
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, 9, KRO_EM_OPT_END), 0);
    // catopen() returns -1 cast to nl_catd on failure, so this value means that no catalog is open
    // and lookups give the default text.
    EXPECT_EQ(kro_em_catd, reinterpret_cast<nl_catd>(-1));
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(m[0].text, "Internal Error: Unrecognized option in error monitor registration");
}

TEST_F(Messages, CatalogTextIsUsedWhenTheCatalogHasIt) {
    host->use_real_catalogs(true);
    // catopen() puts the catalog's name in place of %N, which leads the registration below to the
    // catalog under tests/alt.
    setenv("NLSPATH", VIRADODE_BUILD_DIR "/tests/alt/%N", 1);
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, 9, KRO_EM_OPT_END), 0);
    ASSERT_NE(kro_em_catd, reinterpret_cast<nl_catd>(-1));
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "Catalog text for unrecognized option");
    // An id the catalog lacks keeps its default.
    EXPECT_STREQ(kromsg::lookup(4001, "Shutting down Error Monitor"), "Shutting down Error Monitor");
    // Placeholders of the catalog's text are filled.
    kromsg::emit(10, KRO_MSG_VERBOSE, "Reading error monitor config file %s ...\n", "a.conf");
    // The recorded text differs from the format passed in, so the argument went into the catalog's
    // own format. back() takes the latest message, after the one from the registration.
    EXPECT_EQ(captured().back().text, "Catalog reads a.conf\n");
}

TEST_F(Messages, TheShippedCatalogHoldsEveryDefaultText) {
    // This test calls catopen() itself, so it reads the built catalog without the library's
    // fallback to defaults.
    setenv("NLSPATH", VIRADODE_BUILD_DIR "/%N", 1);
    nl_catd cat = catopen("viradode.msg", NL_CAT_LOCALE);
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1));
    struct {
        int id;
        const char *text;
    } rows[] = {
        {10, "Reading error monitor config file %s ...\n"},
        {2000, " Ecc error monitor support not available for %s \n"},
        {4001, "Shutting down Error Monitor"},
        {4002, "Retrying to open log driver..."},
        {4003, "WARNING: software error encountered while processing /var/fm/fmd/errlog\n"
               "         Additional-Information: %s\n"},
        {6000, "Internal Error: Unrecognized option in error monitor registration"},
        {6002, "Open log driver failed."},
        {6008, "ERROR: Internal Software Error: Could not find symbol %s in library %s\n"
               "       Some error monitoring capability will be unavailable.\n"},
    };
    // catgets() returns its last argument when set 1 lacks the id, so an absent row shows up as
    // "missing". Newlines and leading spaces count in the comparison.
    for (auto &r : rows) EXPECT_STREQ(catgets(cat, 1, r.id, "missing"), r.text) << r.id;
    // Ids with one text per site keep them: the catalog has none.
    EXPECT_STREQ(catgets(cat, 1, 6001, "missing"), "missing");
    EXPECT_STREQ(catgets(cat, 1, 6003, "missing"), "missing");
    catclose(cat);
}

TEST_F(Messages, ALaterRegistrationOpensTheCatalogOnceWhileThreadsReadIt) {
    // With the first open failing, the handle stays at -1 and the reader thread below starts out
    // on default texts.
    host->fail_cat_open(1);
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 0);
    EXPECT_EQ(kro_em_catd, reinterpret_cast<nl_catd>(-1));
    host->use_real_catalogs(true);
    setenv("NLSPATH", VIRADODE_BUILD_DIR "/tests/alt/%N", 1);

    // Another thread looks texts up all along, as monitor threads do.
    std::atomic<bool> stop{false};
    std::atomic<int> defaults{0}, catalog{0};
    std::thread reader([&] {
        // A lookup that overlaps the open may give the old text or the new one, but nothing else.
        // The two counters tell the main thread which of them the reader has seen.
        while (!stop.load()) {
            const char *t = kromsg::lookup(KRO_EM_MSG_BAD_OPTION, "default");
            if (std::strcmp(t, "default") == 0) ++defaults;
            else if (std::strcmp(t, "Catalog text for unrecognized option") == 0) ++catalog;
            else ADD_FAILURE() << "text " << t;
        }
    });
    while (defaults.load() == 0) std::this_thread::yield();
    // Runs only after the reader has seen a default, so the open happens while lookups are going
    // on. The result is 1 because the first registration holds id 0.
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 1);
    while (catalog.load() == 0) std::this_thread::yield();
    stop = true;
    // The reader uses locals of this test by reference, so it has to end before they do.
    reader.join();
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 2);
    EXPECT_EQ(host->cat_opens(), 2);  // the failed open and the one that succeeded
}

TEST_F(Messages, PlaceholdersInValuesArePrintedLiterally) {
    // The value must not be taken as a format again: a second pass would look for arguments that
    // do not exist, and %n would write through one.
    kromsg::emit(10, KRO_MSG_VERBOSE, "Reading error monitor config file %s ...\n", "/tmp/%s%d%n.conf");
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "Reading error monitor config file /tmp/%s%d%n.conf ...\n");
    EXPECT_EQ(m[0].level, KRO_MSG_VERBOSE);
}

TEST_F(Messages, ComposedTextIsCutAt1023Bytes) {
    // Uncut, the text would be 40 + 1500 + 9 = 1549 bytes. At 1023 it keeps 983 of the path's
    // bytes and loses " ignored\n".
    std::string path(1500, 'p');
    kromsg::emit(4000, KRO_MSG_ERROR, "Syntax error in error monitor conf file %s ignored\n", path.c_str());
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].text.size(), 1023u);
    EXPECT_EQ(m[0].text.substr(0, 39), "Syntax error in error monitor conf file");
}

TEST_F(Messages, MonitorModuleOutOfMemoryReport) {
    // The report's text includes the description of errno, so errno is set directly before the
    // call.
    errno = ENOMEM;
    report_malloc_fail();
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(m[0].text, std::string("Internal Error: System call malloc() failed. Info: ") +
                             std::strerror(ENOMEM) + "\n");
}

}  // namespace
