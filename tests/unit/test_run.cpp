// The run driver: the estimate, the DNS step and the early end when the network cannot
// start. The name lookup and the network start-up are scripted stand-ins here, and the
// console is the scripted one (a redirected output without console input, everywhere).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "console/console.h"
#include "platform/net.h"
#include "run/run.h"
#include "run/targets.h"
#include "support/fake_net.h"
#include "support/transcript_text.h"

// ---- the network start-up and the name lookup: the scripted stand-in, under the names
// the cases use ---------------------------------------------------------------------------
namespace {
int& startupResult = fakeNet.startupResult;
int& lookupResult = fakeNet.lookupResult;
bool& lookupHasEntry = fakeNet.hasEntry;
uint32_t& lookupAddress = fakeNet.address;
int& lookupsMade = fakeNet.lookups;
int& listsFreed = fakeNet.listsFreed;
}  // namespace

namespace {

// The console is set up before any case writes, as the program does first.
class ConsoleSetUp : public ::testing::Environment {
    void SetUp() override { initConsole(); }
};
::testing::Environment* const consoleSetUp = ::testing::AddGlobalTestEnvironment(new ConsoleSetUp);

Settings settingsWith(int ping, int tcp, int interval, int ports) {
    Settings s;
    memset(&s, 0, sizeof s);
    s.PingCount = ping;
    s.TcpCount = tcp;
    s.IntervalMs = interval;
    s.portCount = ports;
    return s;
}

TEST(Estimate, DividesBeforeMultiplyingByTargets) {
    struct Case { int ping, tcp, interval, ports, targets, seconds; };
    const Case cases[] = {
        {50, 30, 200, 2, 1, 31},    // (240 * 110) / 1000 = 26, + 5
        {50, 30, 200, 2, 4, 109},   // 26 * 4 + 5, not 110
        {50, 30, 200, 2, 0, 5},     // no targets
        {0, 0, 50, 0, 4, 5},
        {200, 200, 2000, 8, 4, 14693},  // every count at its clamp stays far inside 32 bits
    };
    for (const Case& c : cases) {
        Settings s = settingsWith(c.ping, c.tcp, c.interval, c.ports);
        EXPECT_EQ(estimateSeconds(&s, c.targets), c.seconds)
            << c.ping << " " << c.tcp << " " << c.interval << " " << c.ports << " " << c.targets;
    }
}

TEST(ResolveTarget, RecordsAddressTextOrError) {
    struct Case { int rc; bool hasEntry; int dnsOk; const char* ipText; const char* error; };
    const Case cases[] = {
        {0, true, 1, "127.0.0.1", ""},
        {0, false, 0, "", "解析失敗 (0)"},        // succeeded without any entry
        {11001, false, 0, "", "解析失敗 (11001)"},  // the name does not exist
        {11002, false, 0, "", "解析失敗 (11002)"},
    };
    for (const Case& c : cases) {
        TargetRecord target;
        memset(&target, 0, sizeof target);
        memcpy(target.host, u"example", sizeof u"example");
        lookupResult = c.rc;
        lookupHasEntry = c.hasEntry;
        lookupAddress = 0x0100007F;  // 127.0.0.1 in network byte order
        listsFreed = 0;
        resolveTarget(&target);
        EXPECT_EQ(target.dnsOk, c.dnsOk) << c.rc;
        EXPECT_STREQ(target.ipText, c.ipText);
        EXPECT_STREQ(target.dnsError, c.error);
        EXPECT_GE(target.dnsMs, 0.0);
        EXPECT_EQ(listsFreed, c.rc == 0 ? 1 : 0) << "a list is released exactly when one came";
        if (c.dnsOk) {
            EXPECT_EQ(target.address, 0x0100007Fu);
        }
    }
}

TEST(RunTarget, FailedLookupPrintsOneLineAndABlankLine) {
    TargetRecord target;
    memset(&target, 0, sizeof target);
    memcpy(target.host, u"nowhere.invalid", sizeof u"nowhere.invalid");
    lookupResult = 11001;
    Settings s = settingsWith(50, 30, 200, 2);
    uint32_t before = transcript.length;
    runTarget(&target, &s);
    std::string said = transcriptText().substr(before);
    EXPECT_EQ(said,
              "【nowhere.invalid】\r\n"
              "  DNS        解析失敗 (11001)（0 ms）—— 無法繼續測這個目標\r\n\r\n");
    EXPECT_EQ(target.ping.sent, 0);
    EXPECT_EQ(target.tcp[0].sent, 0);
}

TEST(RunTarget, HeadingShowsTheSettingsNamePrintable) {
    // A name from the settings file must not clear the screen, set the title, hide the
    // lines after it or turn them around; the record keeps it exactly for the report.
    struct Case {
        const char16_t* host;
        const char* shown;  // UTF-8
    };
    const Case cases[] = {
        {u"\x1b[2J\x1b]0;X\x07\x1b[8m", "\uFFFD[2J\uFFFD]0;X\uFFFD\uFFFD[8m"},
        {u"a\tb\rc\x7f\x80\x9f\xa0" u"d", "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\u00A0d"},
        {u"x\u2029\u202a\u202b\u202c\u202d\u202e\u202fy", "x\u2029\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u202Fy"},
        {u"\u2065\u2066\u2067\u2068\u2069\u206a", "\u2065\uFFFD\uFFFD\uFFFD\uFFFD\u206A"},
        {u"遊戲.example", "遊戲.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        TargetRecord target;
        memset(&target, 0, sizeof target);
        std::u16string host = c.host;
        memcpy(target.host, host.c_str(), (host.size() + 1) * sizeof(char16_t));
        memcpy(target.hostUtf8, "kept", 5);
        lookupResult = 11001;
        Settings s = settingsWith(0, 0, 50, 0);
        uint32_t before = transcript.length;
        runTarget(&target, &s);
        std::string said = transcriptText().substr(before);
        EXPECT_EQ(said.substr(0, said.find("\r\n")), std::string("【") + c.shown + "】");
        EXPECT_EQ(std::u16string(target.host), host) << "the record keeps the name as configured";
        EXPECT_STREQ(target.hostUtf8, "kept");
    }
}

TEST(RunProgram, NetworkStartupFailureEndsWithCodeOne) {
    startupResult = 10091;  // WSASYSNOTREADY
    lookupsMade = 0;
    uint32_t before = transcript.length;
    int code = runProgram();
    EXPECT_EQ(code, kExitNetworkFailed);
    EXPECT_EQ(lookupsMade, 0) << "nothing is measured";
    std::string said = transcriptText().substr(before);
    EXPECT_EQ(said.rfind("==============================================\r\n", 0), 0u);
    const std::string last = "\r\n網路初始化失敗。\r\n";
    ASSERT_GE(said.size(), last.size());
    EXPECT_EQ(said.substr(said.size() - last.size()), last) << "nothing is said after it";
}

}  // namespace
