// The TCP probe and series against scripted connect primitives, clock and console. Each
// scripted call may let time pass on the counter, so the test sees which calls fall
// between the probe's two clock readings: only the connect and its wait may.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "console/console.h"
#include "measure/measure.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "support/fake_clock.h"
#include "support/fake_console.h"
#include "support/fake_tcp.h"
#include "support/transcript_text.h"

namespace {

const uint32_t kAddress = 0x0100007F;
const int64_t kOutsideTicks = kFakeTcpOutsideTicks;  // a whole second for every call outside the timing

// The connect primitives are the scripted stand-in (support/fake_tcp.h); its log takes
// the clock's readings, the pauses and the console's lines too.
typedef FakeConnect Attempt;

// Counter ticks are microseconds: 1000 ticks are 1 ms.
Attempt connected(int64_t connectTicks, int64_t waitTicks) {
    // The fields are, in order: the result of creating the socket, the result of connect, the
    // ticks connect takes, the outcome of the wait, the ticks the wait takes, and the pending
    // socket error. 10035 (would block) is what sends the probe into the wait.
    return {0, 10035, connectTicks, kTcpConnected, waitTicks, 0};
}
// connect returns 0, so the probe skips the wait and its outcome and ticks play no part.
Attempt connectedAtOnce(int64_t connectTicks) { return {0, 0, connectTicks, 0, 0, 0}; }
// The wait only reports that the connect failed; the reason, 10061, comes from the pending error
// read afterwards.
Attempt refused() { return {0, 10035, 10, kTcpFailed, 500, 10061}; }
// 3000000 ticks are 3000 ms, the limit the probe passes to the wait. A time-out doesn't lead to a
// query for the pending error.
Attempt timedOut() { return {0, 10035, 10, kTcpTimedOut, 3000000, 0}; }

// A reference, so assigning to script resets the very object that the scripted primitives use.
FakeTcp& script = fakeTcp;

// The text comes with a length, and the copy into a u16string adds the terminator that the
// conversion is given. Three bytes per unit are enough: a single unit needs at most 3, and a
// surrogate pair needs 4 for its two units.
std::string utf8(const char16_t* text, uint32_t units) {
    std::u16string piece(text, units);
    std::vector<char> bytes(piece.size() * 3 + 1);
    utf16ToUtf8(piece.c_str(), bytes.data(), bytes.size());
    return bytes.data();
}

}  // namespace

// ---- the clock: the scripted stand-in (support/fake_clock.h) on the script's counter ----

void useScriptedClock() {
    fakeClock = FakeClock();
    // One million ticks per second, which makes a tick a microsecond.
    fakeClock.frequency = 1000000;
    fakeClock.read = [] {
        script.log.push_back("clock");
        return script.counter;
    };
    fakeClock.onSleep = [](uint32_t ms) {
        // Advances by the fixed outside amount whatever ms asks for, so a pause that slipped
        // between two clock readings would stand out in the result.
        script.counter += kOutsideTicks;
        script.log.push_back("sleep " + std::to_string(ms));
    };
}

// ---- the console: the scripted stand-in (support/fake_console.h), whose writes are
// logged here -------------------------------------------------------------------------

void logShown(const char16_t* text, uint32_t units) {
    std::string shown = utf8(text, units);
    // A leading carriage return marks the counter that is redrawn in place. Only its figures are
    // logged, from the first digit to the next space, such as "progress 1/3", so the tests don't
    // depend on the wording around them.
    if (!shown.empty() && shown[0] == '\r') {
        size_t digit = shown.find_first_of("0123456789");
        if (digit == std::string::npos) return;  // clearing the counter
        size_t end = shown.find(' ', digit);
        script.log.push_back("progress " + shown.substr(digit, end - digit));
        return;
    }
    script.log.push_back(shown);
}

namespace {

using Log = std::vector<std::string>;

// Replaces log, counter, attempts and clock together. No fixture does this, so each test calls it
// before running the code, or it would see what an earlier test left.
void resetScript(std::vector<Attempt> attempts) {
    script = FakeTcp();
    script.attempts = attempts;
    script.expectedAddress = kAddress;
    useScriptedClock();
}

// ---- probeTcpConnect -----------------------------------------------------------------------

struct ProbeCase {
    const char* name;
    Attempt attempt;
    // Milliseconds from the ticks of connect and wait together: 250 + 1234 = 1484 ticks give
    // 1.484. Each failure gives -1.
    double result;
    const char* errorText;  // nullptr: left untouched
    Log calls;
};

TEST(TcpProbe, Table) {
    // The two clock entries enclose only connect and wait. Creating the socket and closing it fall
    // outside, so the time they take can't enter the result.
    const Log connectedCalls = {"create", "nonblocking", "address 443", "clock", "connect",
                                "wait 3000", "clock", "close"};
    // The pending error is read after the second clock reading and before the close, while the
    // socket still exists.
    const Log pendingCalls = {"create", "nonblocking", "address 443", "clock", "connect",
                              "wait 3000", "clock", "pending", "close"};
    const ProbeCase cases[] = {
        {"connected after the wait", connected(250, 1234), 1.484, nullptr, connectedCalls},
        {"connected inside connect itself", connectedAtOnce(2500), 2.5, nullptr,
         {"create", "nonblocking", "address 443", "clock", "connect", "clock", "close"}},
        {"connected within the same tick", connected(0, 0), 0.0, nullptr, connectedCalls},
        {"no outcome in time", timedOut(), -1.0, "逾時",
         {"create", "nonblocking", "address 443", "clock", "connect", "wait 3000", "clock", "close"}},
        {"refused", refused(), -1.0, "被拒絕（埠沒開）", pendingCalls},
        {"reset", {0, 10035, 10, kTcpFailed, 20, 10054}, -1.0, "連線錯誤 10054", pendingCalls},
        {"failed without a pending error", {0, 10035, 10, kTcpFailed, 20, 0}, -1.0, "連線錯誤 0",
         pendingCalls},
        {"connect fails at once", {0, 10051, 10, 0, 0, 0}, -1.0, "連線錯誤 10051",
         {"create", "nonblocking", "address 443", "clock", "connect", "close"}},
        {"no socket", {10024, 0, 0, 0, 0, 0}, -1.0, "socket 10024", {"create"}},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetScript({c.attempt});
        char errorText[64];
        // Filled with a known byte, so that any write shows in the cases where the text must stay
        // untouched.
        memset(errorText, 'x', sizeof errorText);
        double ms = probeTcpConnect(kAddress, 443, errorText, 64);
        EXPECT_NEAR(ms, c.result, 1e-6);  // the readings are large; their difference is not exact
        if (c.errorText == nullptr) {
            for (char ch : errorText) EXPECT_EQ(ch, 'x');
        } else {
            EXPECT_STREQ(errorText, c.errorText);
        }
        EXPECT_EQ(script.log, c.calls);
        // The socket has to be closed on the failure paths as well as after a connect.
        EXPECT_FALSE(script.socketOpen);
    }
}

// ---- runTcpSeries --------------------------------------------------------------------------

class TcpSeries : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fakeConsole = FakeConsole();
        fakeConsole.outputIsConsole = true;
        fakeConsole.inputIsConsole = true;
        fakeConsole.onShown = logShown;
        initConsole();
    }
    void SetUp() override {
        releaseTranscript();
        // Zeroing also sets portCount and TcpCount to 0, so a test has to set both before a series
        // does anything.
        memset(&target, 0, sizeof target);
        target.address = kAddress;
        memset(&settings, 0, sizeof settings);
        settings.IntervalMs = 200;
    }
    void TearDown() override { releaseTranscript(); }
    void setPorts(std::vector<int> ports) {
        target.portCount = (int32_t)ports.size();
        for (size_t k = 0; k < ports.size(); k++) target.ports[k] = ports[k];
    }
    // The log without the probe's own calls, which the probe table checks.
    Log seriesLog() const {
        // Keeps the entries that show the order of a series: counter, address, connect, pause and
        // the printed lines, which start with two spaces. rfind with position 0 is a prefix test.
        Log out;
        for (const std::string& e : script.log) {
            if (e == "connect" || e.rfind("progress", 0) == 0 || e.rfind("sleep", 0) == 0 ||
                e.rfind("address", 0) == 0 || e.rfind("  ", 0) == 0)
                out.push_back(e);
        }
        return out;
    }
    TargetRecord target;
    Settings settings;
};

TEST_F(TcpSeries, TwoPortsOneAfterTheOtherEachWithItsOwnCounterAndLines) {
    setPorts({80, 10100});
    settings.TcpCount = 3;
    settings.IntervalMs = 50;
    // Four attempts are listed for six connects: the first three serve port 80, and the expected
    // 0/3 for port 10100 relies on its later connects failing like the first.
    resetScript({connected(0, 10000), refused(), connected(0, 30000), timedOut()});
    runTcpSeries(&target, &settings);
    // The counter is shown before each connect and once more after the last. Pauses lie only
    // between connects of one port: three connects have two, with none before the summary or
    // between the ports.
    const Log expected = {
        "progress 0/3", "address 80", "connect", "sleep 50",
        "progress 1/3", "address 80", "connect", "sleep 50",
        "progress 2/3", "address 80", "connect",
        "progress 3/3",
        "  TCP 80     成功 2/3（掉包 33%）  平均 20.0 ms  最小 10.0  最大 30.0  抖動 20.0\n",
        "             錯誤：被拒絕（埠沒開）\n",
        "progress 0/3", "address 10100", "connect", "sleep 50",
        "progress 1/3", "address 10100", "connect", "sleep 50",
        "progress 2/3", "address 10100", "connect",
        "progress 3/3",
        "  TCP 10100  成功 0/3（全部失敗）\n",
        "             錯誤：逾時\n",
    };
    EXPECT_EQ(seriesLog(), expected);
    EXPECT_EQ(target.tcp[0].sent, 3);
    EXPECT_EQ(target.tcp[0].ok, 2);
    EXPECT_NEAR(target.tcp[0].samplesMs[0], 10.0, 1e-6);
    // Samples are packed: the third connect lands in slot 1 because the refused one takes no slot.
    // Jitter is therefore taken across the failure, 30 - 10 = 20.
    EXPECT_NEAR(target.tcp[0].samplesMs[1], 30.0, 1e-6);
    EXPECT_STREQ(target.tcp[0].error, "被拒絕（埠沒開）");
    EXPECT_EQ(target.tcp[1].sent, 3);
    EXPECT_EQ(target.tcp[1].ok, 0);
    EXPECT_STREQ(target.tcp[1].error, "逾時");
    // The transcript ends its lines with \r\n where the console gets \n, and it holds no trace of
    // the counter.
    EXPECT_EQ(transcriptText(),
              "  TCP 80     成功 2/3（掉包 33%）  平均 20.0 ms  最小 10.0  最大 30.0  抖動 20.0\r\n"
              "             錯誤：被拒絕（埠沒開）\r\n"
              "  TCP 10100  成功 0/3（全部失敗）\r\n"
              "             錯誤：逾時\r\n");
}

TEST_F(TcpSeries, OnlyTheFirstFailureOfAPortIsKept) {
    setPorts({8080});
    settings.TcpCount = 4;
    // Three different failures and then a success. An attempt that gets no socket still counts as
    // sent, giving 3 of 4 lost, and neither the later failures nor the success replaces the first
    // text.
    resetScript({timedOut(), refused(), {10055, 0, 0, 0, 0, 0}, connected(0, 1500)});
    runTcpSeries(&target, &settings);
    EXPECT_EQ(target.tcp[0].sent, 4);
    EXPECT_EQ(target.tcp[0].ok, 1);
    EXPECT_STREQ(target.tcp[0].error, "逾時");
    EXPECT_EQ(transcriptText(),
              "  TCP 8080   成功 1/4（掉包 75%）  平均 1.5 ms  最小 1.5  最大 1.5  抖動 0.0\r\n"
              "             錯誤：逾時\r\n");
}

TEST_F(TcpSeries, NothingWithoutPortsOrWithoutConnects) {
    struct Case {
        const char* name;
        std::vector<int> ports;
        int tcpCount;
    };
    const Case cases[] = {{"TcpCount 0", {80, 443}, 0}, {"no ports", {}, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand because the framework runs SetUp once per test, not once per case.
        SetUp();
        setPorts(c.ports);
        settings.TcpCount = c.tcpCount;
        // An attempt is on offer, so a connect made by mistake would show in the log.
        resetScript({connected(0, 1)});
        runTcpSeries(&target, &settings);
        EXPECT_TRUE(script.log.empty());
        EXPECT_EQ(transcriptText(), "");
        // Goes through all the records of the target, not just those within portCount.
        for (const SeriesRecord& r : target.tcp) {
            EXPECT_EQ(r.sent, 0);
            EXPECT_EQ(r.ok, 0);
        }
    }
}

TEST_F(TcpSeries, OneConnectNoPause) {
    setPorts({443});
    settings.TcpCount = 1;
    resetScript({connected(0, 2000)});
    runTcpSeries(&target, &settings);
    const Log expected = {
        "progress 0/1", "address 443", "connect", "progress 1/1",
        "  TCP 443    成功 1/1（掉包 0%）  平均 2.0 ms  最小 2.0  最大 2.0  抖動 0.0\n",
    };
    EXPECT_EQ(seriesLog(), expected);
}

TEST_F(TcpSeries, TwoHundredConnectsFillTheSamplesExactly) {
    setPorts({443});
    settings.TcpCount = 200;
    std::vector<Attempt> attempts;
    // Attempt j takes j ms, so each sample names its own slot and a shifted or skipped one would
    // show.
    for (int j = 0; j < 200; j++) attempts.push_back(connected(0, 1000 * j));
    resetScript(attempts);
    runTcpSeries(&target, &settings);
    EXPECT_EQ(target.tcp[0].sent, 200);
    EXPECT_EQ(target.tcp[0].ok, 200);
    for (int j = 0; j < 200; j++) EXPECT_NEAR(target.tcp[0].samplesMs[j], (double)j, 1e-6);
    int sleeps = 0;
    // The 200 here is the pause in ms from SetUp, not the number of connects; 200 connects have
    // 199 pauses between them.
    for (const std::string& e : script.log) sleeps += e == "sleep 200";
    EXPECT_EQ(sleeps, 199);
}

}  // namespace
