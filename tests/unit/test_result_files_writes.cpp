// Writes that fail or fall short on cue, which real disks do not do on demand: the file
// operations and the desktop lookup are scripted, and every call is logged.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/module_path.h"
#include "report/result_files.h"
#include "support/fake_desktop.h"
#include "support/fake_files.h"

namespace {

// The files and the desktop: the scripted stand-ins (support/fake_files.h,
// support/fake_desktop.h), noting their calls in one log.
std::string calls;
int& createsLeft = fakeFiles.createsLeft;      // successes before the next failure; -1 never
std::string& writePlan = fakeFiles.writePlan;  // per write: 'o' complete, 's' short, 'f' failed
size_t& writeIndex = fakeFiles.writeIndex;
std::string& closePlan = fakeFiles.closePlan;  // per close: 'o' fine, 'f' reports an error
size_t& closeIndex = fakeFiles.closeIndex;
int& openFiles = fakeFiles.openFiles;

std::string utf8(const char16_t* text) {
    char out[1024];
    utf16ToUtf8(text, out, sizeof out);
    return out;
}

}  // namespace

namespace {

struct WriteCase {
    const char* name;
    int creates;
    const char* writes;
    bool desktop;
    bool ok;
    const char* saved;
    const char* log;  // P and D stand for the two folders, / for the separator
    const char* closes = "";
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ScriptedWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ScriptedWrites, EachFailureMovesOnAndClosesWhatItOpened) {
    const WriteCase& c = GetParam();
    calls.clear();
    fakeFiles = FakeFiles();
    fakeFiles.calls = &calls;
    createsLeft = c.creates;
    writePlan = c.writes;
    writeIndex = 0;
    closePlan = c.closes;
    closeIndex = 0;
    openFiles = 0;
    fakeDesktop = FakeDesktop();  // the desktop folder "D", when there is one
    fakeDesktop.present = c.desktop;
    fakeDesktop.path.assign(1, u'D');
    fakeDesktop.calls = &calls;

    char16_t saved[260];
    copyText16(saved, 260, u"unchanged");
    bool ok = saveResultFiles(u"P", u"B", "abcd", 4, "{\"v\":1}", 7, saved, 260);

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(utf8(saved), c.saved);
    EXPECT_EQ(openFiles, 0);
    std::string expected = c.log;
    const std::string separator = utf8(std::u16string(1, pathSeparator()).c_str());
    for (size_t at = expected.find('/'); at != std::string::npos;
         at = expected.find('/', at + separator.size())) {
        expected.replace(at, 1, separator);
    }
    EXPECT_EQ(calls, expected);
}

#define TEXT_OK(F) "create " F "/B.txt;write 3;write 4;close;"
#define REPORT_OK(F) "create " F "/B.json;write 7;close;"

INSTANTIATE_TEST_SUITE_P(
    Failures, ScriptedWrites,
    ::testing::Values(
        WriteCase{"AllWritten", -1, "", true, true, "P", "desktop;" TEXT_OK("P") REPORT_OK("P")},
        WriteCase{"TextNotCreated", 0, "", true, false, "unchanged",
                  "desktop;create P/B.txt;create D/B.txt;"},
        WriteCase{"ByteOrderMarkFails", -1, "f", true, true, "D",
                  "desktop;create P/B.txt;write 3f;close;" TEXT_OK("D") REPORT_OK("D")},
        WriteCase{"ByteOrderMarkShort", -1, "s", true, true, "D",
                  "desktop;create P/B.txt;write 3s;close;" TEXT_OK("D") REPORT_OK("D")},
        WriteCase{"TextShort", -1, "os", true, true, "D",
                  "desktop;create P/B.txt;write 3;write 4s;close;" TEXT_OK("D") REPORT_OK("D")},
        WriteCase{"ReportNotCreated", 1, "", true, false, "unchanged",
                  "desktop;" TEXT_OK("P") "create P/B.json;create D/B.txt;"},
        WriteCase{"ReportShort", -1, "oos", true, true, "D",
                  "desktop;" TEXT_OK("P") "create P/B.json;write 7s;close;" TEXT_OK("D") REPORT_OK("D")},
        WriteCase{"ReportFailsEverywhere", -1, "oofoof", true, false, "unchanged",
                  "desktop;" TEXT_OK("P") "create P/B.json;write 7f;close;"
                  TEXT_OK("D") "create D/B.json;write 7f;close;"},
        WriteCase{"TextLostOnClose", -1, "", true, true, "D",
                  "desktop;create P/B.txt;write 3;write 4;close f;" TEXT_OK("D") REPORT_OK("D"), "f"},
        WriteCase{"ReportLostOnCloseEverywhere", -1, "", true, false, "unchanged",
                  "desktop;" TEXT_OK("P") "create P/B.json;write 7;close f;"
                  TEXT_OK("D") "create D/B.json;write 7;close f;", "ofof"},
        WriteCase{"NoDesktop", -1, "f", false, false, "unchanged",
                  "desktop;create P/B.txt;write 3f;close;"}),
    [](const ::testing::TestParamInfo<WriteCase>& named) { return std::string(named.param.name); });

}  // namespace
