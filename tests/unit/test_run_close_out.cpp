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
#include "support/fake_files.h"
#include "platform/http.h"
#include "run/run.h"

namespace {
std::string bodySent;
int uploads = 0;
char* replyArea = nullptr;
const char kReply[] = "{\"id\":\"R-1\"}";
std::map<std::string, std::string>& written = fakeFiles.written;  // path -> bytes
int HttpSessionTag = 0;
}  // namespace

// ---- network: the scripted stand-in, in which nothing resolves ----------------------

// ---- HTTP: every upload is accepted with a receipt ----------------------------------------
bool httpCrackUrl(const char16_t*, HttpUrl* parts) {
    memset(parts, 0, sizeof *parts);
    parts->secure = true;
    parts->port = 443;
    parts->host[0] = u'h';
    return true;
}
HttpSession* httpOpenSession(const HttpTimeouts*, uint32_t*) { return (HttpSession*)&HttpSessionTag; }
bool httpConnect(HttpSession*, const HttpUrl*, uint32_t*) { return true; }
bool httpOpenRequest(HttpSession*, char* area, uint32_t, uint32_t*) {
    replyArea = area;
    return true;
}
HttpOutcome httpSendRequest(HttpSession*, const char* body, uint32_t length, uint32_t*) {
    uploads++;
    bodySent.assign(body, length);
    return httpReplied;
}
int httpReplyStatus(HttpSession*) { return 200; }
uint32_t httpReadReply(HttpSession*) {
    memcpy(replyArea, kReply, sizeof kReply - 1);
    return sizeof kReply - 1;
}
void httpCloseRequest(HttpSession*) {}
void httpCloseSession(HttpSession*) {}

// ---- files: the scripted stand-in, which keeps them in memory -------------------------

namespace {

// The console is set up before any case writes, as the program does first.
class ConsoleSetUp : public ::testing::Environment {
    void SetUp() override { initConsole(); }
};
::testing::Environment* const consoleSetUp = ::testing::AddGlobalTestEnvironment(new ConsoleSetUp);

TEST(CloseOut, ReportWithoutStorageUploadsBracesAndSavesAnEmptyReport) {
    // The Transcript gets its storage first; from then on every growth fails, so the
    // report buffer never gets any.
    say(u"start\n");
    failAllocationsFrom(0);
    int code = runProgram();
    failAllocationsFrom(-1);

    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(bodySent, "{}");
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
