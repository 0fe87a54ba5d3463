// The ICMP echo series against a scripted echo backend, pause and console: every call
// the series makes is logged in order, so counts, pacing and lines are checked at once.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "platform/clock.h"
#include "platform/icmp.h"
#include "support/fake_clock.h"
#include "support/fake_console.h"
#include "support/fake_icmp.h"
#include "support/transcript_text.h"

namespace {

// Runs runIcmpSeries on scripted echo results and checks the log of calls, the fields of the ping
// record and the printed transcript. The suite hooks into the console and the clock once; the
// fixture then gives each test a fresh script and zeroed records. Echo calls, pauses and console
// writes all end up in script.log, so one comparison of that vector proves their relative order.
// The log holds lines ending in \n, while the transcript holds the same lines ending in \r\n.
const uint32_t kAddress = 0x0A0B0C0D;

// The echo backend is the scripted stand-in (support/fake_icmp.h); its log takes the
// pauses and the console's lines too.
typedef IcmpEchoOutcome Echo;  // replies, status, roundTripMs, lastError

// One reply with status 0 after 0 ms is a success, not a missing measurement.
const Echo kReply0 = {1, 0, 0, 0};
const Echo kTimedOut = {0, 0, 0, 11010};

// A reference to the global, so assigning to script resets that object in place and the hooks that
// use it stay valid.
FakeIcmp& script = fakeIcmp;

// Runs for each echo through script.onEcho. The expectations are non-fatal, so a wrong request is
// reported while the series goes on.
void checkRequest(uint32_t address, const void* data, uint32_t dataSize, uint32_t timeoutMs) {
    EXPECT_EQ(address, kAddress);
    EXPECT_EQ(dataSize, 32u);
    EXPECT_EQ(std::string((const char*)data, dataSize), std::string(32, 'R'));
    EXPECT_EQ(timeoutMs, 2000u);
}

// Takes a counted piece of text; the copy supplies the terminator that utf16ToUtf8 needs.
std::string utf8(const char16_t* text, uint32_t units) {
    std::u16string piece(text, units);
    // A UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two units),
    // and one more byte holds the terminator.
    std::vector<char> bytes(piece.size() * 3 + 1);
    utf16ToUtf8(piece.c_str(), bytes.data(), bytes.size());
    return bytes.data();
}

}  // namespace

// ---- the console: the scripted stand-in (support/fake_console.h), whose writes are
// logged here -------------------------------------------------------------------------

void logShown(const char16_t* text, uint32_t units) {
    std::string shown = utf8(text, units);
    if (!shown.empty() && shown[0] == '\r') {
        // The progress counter; only its figures are of interest here.
        size_t digit = shown.find_first_of("0123456789");
        if (digit == std::string::npos) return;  // clearing the counter
        size_t end = shown.find(' ', digit);
        // Keeps the text from the first digit up to the next space, such as "0/3", so the wording
        // around the figures can change without breaking the expected logs.
        script.log.push_back("progress " + shown.substr(digit, end - digit));
        return;
    }
    script.log.push_back(shown);
}

namespace {

class IcmpSeries : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fakeConsole = FakeConsole();
        fakeConsole.outputIsConsole = true;
        fakeConsole.inputIsConsole = true;
        fakeConsole.onShown = logShown;
        initConsole();
        // The whole object is replaced first; doing this after setting onSleep would drop the
        // hook.
        fakeClock = FakeClock();  // the real counter, a logged pause
        fakeClock.onSleep = [](uint32_t ms) { script.log.push_back("sleep " + std::to_string(ms)); };
    }
    // The script is replaced before onEcho is set, for the same reason. Zeroing target gives
    // PingCountZeroDoesNothing a known state to compare with.
    void SetUp() override {
        script = FakeIcmp();
        script.onEcho = checkRequest;
        releaseTranscript();
        memset(&target, 0, sizeof target);
        target.address = kAddress;
        memset(&settings, 0, sizeof settings);
        settings.IntervalMs = 200;
    }
    void TearDown() override {
        EXPECT_FALSE(script.open) << "handle left open";
        releaseTranscript();
    }
    // An interval other than the 200 ms from SetUp must be set before this call, which starts the
    // series at once.
    void run(int count, std::vector<Echo> echoes) {
        settings.PingCount = count;
        script.echoes = echoes;
        runIcmpSeries(&target, &settings);
    }
    TargetRecord target;
    Settings settings;
};

using Log = std::vector<std::string>;

// The counter shows the requests finished so far, so it appears before each request and once more
// after the last. Only the two replies enter the figures: (7 + 9) / 2 = 8.0 on average and 9 - 7 =
// 2.0 of jitter across the time-out between them; one loss in three prints as 33%.
TEST_F(IcmpSeries, EveryCallInOrderWithPausesOnlyBetweenRequests) {
    settings.IntervalMs = 50;
    run(3, {{1, 0, 7, 0}, kTimedOut, {1, 0, 9, 0}});
    const Log expected = {
        "open",
        "progress 0/3", "echo", "sleep 50",
        "progress 1/3", "echo", "sleep 50",
        "progress 2/3", "echo",
        "progress 3/3", "close",
        "  ping       成功 2/3（掉包 33%）  平均 8.0 ms  最小 7.0  最大 9.0  抖動 2.0\n",
        "             錯誤：逾時\n",
    };
    EXPECT_EQ(script.log, expected);
    EXPECT_EQ(transcriptText(),
              "  ping       成功 2/3（掉包 33%）  平均 8.0 ms  最小 7.0  最大 9.0  抖動 2.0\r\n"
              "             錯誤：逾時\r\n");
}

// No "close" is expected, since no handle was obtained, and sent stays 0 although 5 requests were
// asked for.
TEST_F(IcmpSeries, OpenFailurePrintsTwoLinesWithoutRequestOrPause) {
    script.openSucceeds = false;
    settings.PingCount = 5;
    runIcmpSeries(&target, &settings);
    const Log expected = {
        "open",
        "  ping       成功 0/0（全部失敗）\n",
        "             錯誤：IcmpCreateFile 失敗\n",
    };
    EXPECT_EQ(script.log, expected);
    EXPECT_EQ(target.ping.sent, 0);
    EXPECT_EQ(target.ping.ok, 0);
    EXPECT_STREQ(target.ping.error, "IcmpCreateFile 失敗");
}

TEST_F(IcmpSeries, PingCountZeroDoesNothing) {
    run(0, {kReply0});
    EXPECT_TRUE(script.log.empty());
    EXPECT_EQ(transcriptText(), "");
    SeriesRecord zero;
    memset(&zero, 0, sizeof zero);
    // Compares every byte, padding included, which works because both records start from memset.
    EXPECT_EQ(memcmp(&target.ping, &zero, sizeof zero), 0);
}

// One row of the table. echoes may be shorter than count, samples lists the successful times only,
// and error is the text of the first failure, which later ones must not replace.
struct OutcomeCase {
    const char* name;
    int count;
    std::vector<Echo> echoes;
    int ok;
    std::vector<double> samples;
    const char* error;
    const char* lines;
};

// With a reply record the code comes from its status, without one from lastError; 11010 and 258
// both read as a time-out. Values with the top bit set guard against signed conversion: 0xFFFFFFFF
// must give 4294967295.0 ms, not -1.
TEST_F(IcmpSeries, OutcomesTable) {
    const OutcomeCase cases[] = {
        {"every request times out", 4, {kTimedOut}, 0, {}, "逾時",
         "  ping       成功 0/4（全部失敗）\r\n             錯誤：逾時\r\n"},
        {"WAIT_TIMEOUT is a time-out too", 2, {{0, 0, 0, 258}}, 0, {}, "逾時",
         "  ping       成功 0/2（全部失敗）\r\n             錯誤：逾時\r\n"},
        {"a reply record carrying 11010 is a time-out", 1, {{1, 11010, 0, 0}}, 0, {}, "逾時",
         "  ping       成功 0/1（全部失敗）\r\n             錯誤：逾時\r\n"},
        {"first failure 11003, then time-outs", 3, {{1, 11003, 1, 0}, kTimedOut}, 0, {}, "錯誤 11003",
         "  ping       成功 0/3（全部失敗）\r\n             錯誤：錯誤 11003\r\n"},
        {"a failed call's code comes from GetLastError", 2, {kReply0, {0, 0, 0, 11050}}, 1, {0.0},
         "錯誤 11050",
         "  ping       成功 1/2（掉包 50%）  平均 0.0 ms  最小 0.0  最大 0.0  抖動 0.0\r\n"
         "             錯誤：錯誤 11050\r\n"},
        {"no reply record is a failure whatever the status", 1, {{0, 0, 5, 11010}}, 0, {}, "逾時",
         "  ping       成功 0/1（全部失敗）\r\n             錯誤：逾時\r\n"},
        {"a reply within the same millisecond", 1, {kReply0}, 1, {0.0}, "",
         "  ping       成功 1/1（掉包 0%）  平均 0.0 ms  最小 0.0  最大 0.0  抖動 0.0\r\n"},
        {"round-trip time read as unsigned", 1, {{1, 0, 0xFFFFFFFFu, 0}}, 1, {4294967295.0}, "",
         "  ping       成功 1/1（掉包 0%）  平均 4294967295.0 ms  最小 4294967295.0  "
         "最大 4294967295.0  抖動 0.0\r\n"},
        {"an unsigned code is printed unsigned", 1, {{0, 0, 0, 0x80000001u}}, 0, {}, "錯誤 2147483649",
         "  ping       成功 0/1（全部失敗）\r\n             錯誤：錯誤 2147483649\r\n"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, so each row has to clear the previous row's
        // script, record and transcript itself.
        SetUp();
        run(c.count, c.echoes);
        EXPECT_EQ(target.ping.sent, c.count);
        EXPECT_EQ(target.ping.ok, c.ok);
        for (size_t i = 0; i < c.samples.size(); i++) EXPECT_EQ(target.ping.samplesMs[i], c.samples[i]);
        EXPECT_STREQ(target.ping.error, c.error);
        EXPECT_EQ(transcriptText(), c.lines);
        // Exactly one scripted echo is consumed per request, with no retry after a failure.
        EXPECT_EQ(script.next, (size_t)c.count);
        // Checked per row because the next SetUp replaces script; TearDown would see only the last
        // row.
        EXPECT_FALSE(script.open);
    }
}

// With a single sample there is no difference between neighbours, so jitter is 0.0.
TEST_F(IcmpSeries, OneRequestNoPause) {
    run(1, {{1, 0, 23, 0}});
    const Log expected = {
        "open", "progress 0/1", "echo", "progress 1/1", "close",
        "  ping       成功 1/1（掉包 0%）  平均 23.0 ms  最小 23.0  最大 23.0  抖動 0.0\n",
    };
    EXPECT_EQ(script.log, expected);
}

// Replies of 0 to 199 ms sum to 19900, which gives the average of 99.5; neighbours differ by 1,
// hence a jitter of 1.0.
TEST_F(IcmpSeries, TwoHundredRepliesFillTheSamplesExactly) {
    std::vector<Echo> echoes;
    for (uint32_t j = 0; j < 200; j++) echoes.push_back({1, 0, j, 0});
    run(200, echoes);
    EXPECT_EQ(target.ping.sent, 200);
    EXPECT_EQ(target.ping.ok, 200);
    for (int j = 0; j < 200; j++) EXPECT_EQ(target.ping.samplesMs[j], (double)j);
    EXPECT_STREQ(target.ping.error, "");
    int sleeps = 0;
    // Counts the pauses at SetUp's 200 ms interval: 200 requests have 199 gaps.
    for (const std::string& entry : script.log) sleeps += entry == "sleep 200";
    EXPECT_EQ(sleeps, 199);
    EXPECT_EQ(transcriptText(),
              "  ping       成功 200/200（掉包 0%）  平均 99.5 ms  最小 0.0  最大 199.0  抖動 1.0\r\n");
}

}  // namespace
