// The driver's close-out when the report buffer never gets storage: every append
// returns normally, the upload sends "{}", the report file stays empty, and the exit
// code follows the delivery. The network, the HTTP stack and the files are stand-ins;
// the console is the scripted one (a redirected output without console input).
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "common/memory.h"
#include "console/console.h"
#include "run/run.h"
#include "support/fake_files.h"
#include "support/fake_http.h"

// The network (nothing resolves), the HTTP stack (one upload, accepted with a receipt)
// and the files (kept in memory) are the scripted stand-ins of tests/support.
namespace {

const char kReply[] = "{\"id\":\"R-1\"}";
std::map<std::string, std::string>& written = fakeFiles.written;  // path -> bytes

int uploads() {
    int sends = 0;
    for (const std::string& call : fakeHttp.calls) sends += call == "send" ? 1 : 0;
    return sends;
}

// The console is set up before any case writes, as the program does first.
class ConsoleSetUp : public ::testing::Environment {
    void SetUp() override { initConsole(); }
};
::testing::Environment* const consoleSetUp = ::testing::AddGlobalTestEnvironment(new ConsoleSetUp);

TEST(CloseOut, ReportWithoutStorageUploadsBracesAndSavesAnEmptyReport) {
    fakeHttp.secure = true;
    fakeHttp.host = u"h";
    fakeHttp.attempts = {{true, 0, httpReplied, 0, 200, kReply}};
    // The Transcript gets its storage first; from then on every growth fails, so the
    // report buffer never gets any.
    say(u"start\n");
    failAllocationsFrom(0);
    int code = runProgram();
    failAllocationsFrom(-1);

    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(fakeHttp.sentBody, "{}");
    EXPECT_EQ(code, kExitDelivered);
    int reports = 0;
    for (const auto& file : written) {
        if (file.first.size() > 5 && file.first.compare(file.first.size() - 5, 5, ".json") == 0) {
            reports++;
            EXPECT_EQ(file.second, "") << "nothing of \"{}\" is written";
        }
    }
    EXPECT_EQ(reports, 1);
}

}  // namespace
