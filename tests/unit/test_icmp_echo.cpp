// ICMP echo for real. The loopback cases run everywhere. The others need a network
// namespace prepared by tests/tools/netns_icmp.sh, which tells them so through the
// environment (and they skip without it):
//   MEASURE_ECHO_SILENT=1          nothing in this namespace answers echo requests
//   MEASURE_ECHO_UNREACHABLE=a.b.c.d  a router answers requests to it "host unreachable"
//   MEASURE_ECHO_TTL_LOOP=a.b.c.d     requests to it circle until their time to live ends
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console/console.h"
#include "measure/measure.h"
#include "platform/icmp.h"
#include "support/transcript_text.h"

#ifndef _WIN32
#include "platform/posix/icmp_timing.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

uint32_t ipv4(const char* text) {
    unsigned a, b, c, d;
    if (text == nullptr || sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    uint8_t bytes[4] = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
    uint32_t value;
    memcpy(&value, bytes, 4);  // network byte order
    return value;
}

const uint32_t kLoopback = ipv4("127.0.0.1");

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char kData[] = "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR";

// The program waits 2000 ms for an answer (test_icmp_series checks that it asks for
// them). In the prepared namespaces, where the cases wait for silence, the wait is
// short, here and in the series: a fraction of a second per request.
const uint32_t kProgramLimitMs = 2000;
const uint32_t kLimitMs = 300;

uint32_t limitHere() { return getenv("MEASURE_ECHO_SILENT") != nullptr ? kLimitMs : kProgramLimitMs; }

IcmpEchoOutcome echoOnce(uint32_t address, double* elapsedMs) {
    IcmpHandle handle = 0;
    IcmpEchoOutcome outcome = {99, 99, 99, 99};
    EXPECT_TRUE(icmpOpen(&handle));
    double start = nowMs();
    icmpSendEcho(handle, address, kData, 32, limitHere(), &outcome);
    if (elapsedMs != nullptr) *elapsedMs = nowMs() - start;
    icmpClose(handle);
    return outcome;
}

class IcmpEcho : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initConsole();
        setEchoTimeout(limitHere());
    }
    static void TearDownTestSuite() { setEchoTimeout(kProgramLimitMs); }
    void SetUp() override {
        releaseTranscript();
        memset(&target, 0, sizeof target);
        memset(&settings, 0, sizeof settings);
        settings.IntervalMs = 50;
    }
    void TearDown() override { releaseTranscript(); }
    void runSeries(uint32_t address, int count) {
        target.address = address;
        settings.PingCount = count;
        runIcmpSeries(&target, &settings);
    }
    static TargetRecord target;
    Settings settings;
};

TargetRecord IcmpEcho::target;

TEST_F(IcmpEcho, LoopbackAnswers) {
    if (getenv("MEASURE_ECHO_SILENT") != nullptr) GTEST_SKIP() << "loopback is silent here";
    IcmpEchoOutcome outcome = echoOnce(kLoopback, nullptr);
    EXPECT_EQ(outcome.replies, 1u);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_LT(outcome.roundTripMs, kProgramLimitMs);

    runSeries(kLoopback, 3);
    EXPECT_EQ(target.ping.sent, 3);
    EXPECT_EQ(target.ping.ok, 3);
    EXPECT_STREQ(target.ping.error, "");
    EXPECT_EQ(transcriptText().rfind("  ping       成功 3/3（掉包 0%）  平均 ", 0), 0u) << transcriptText();
}

TEST_F(IcmpEcho, NoAnswerTimesOutAfterTheLimit) {
    if (getenv("MEASURE_ECHO_SILENT") == nullptr) GTEST_SKIP() << "needs the silent namespace";
    double elapsed = 0;
    IcmpEchoOutcome outcome = echoOnce(kLoopback, &elapsed);
    EXPECT_EQ(outcome.replies, 0u);
    EXPECT_EQ(outcome.lastError, 11010u);
    EXPECT_GE(elapsed, kLimitMs - 1.0);  // not before the limit

    runSeries(kLoopback, 2);
    EXPECT_EQ(target.ping.sent, 2);
    EXPECT_EQ(target.ping.ok, 0);
    EXPECT_EQ(transcriptText(), "  ping       成功 0/2（全部失敗）\r\n             錯誤：逾時\r\n");
}

TEST_F(IcmpEcho, AnErrorAfterTheDeadlineDoesNotFailTheNextRequest) {
    // The router gives up on 10.80.0.x only after its neighbour lookup fails (about
    // 1 s): the "host unreachable" for the first request comes during the pause.
    const char* address = getenv("MEASURE_ECHO_LATE_ERROR");
    if (address == nullptr) GTEST_SKIP() << "needs the router namespace";
    settings.IntervalMs = 1500;
    runSeries(ipv4(address), 2);
    EXPECT_EQ(target.ping.sent, 2);
    EXPECT_EQ(target.ping.ok, 0);
    EXPECT_EQ(transcriptText(), "  ping       成功 0/2（全部失敗）\r\n             錯誤：逾時\r\n");
}

struct RouterCase {
    const char* variable;
    const char* error;
};

TEST_F(IcmpEcho, ErrorFromARouter) {
    const RouterCase cases[] = {
        {"MEASURE_ECHO_UNREACHABLE", "錯誤 11003"},
        {"MEASURE_ECHO_TTL_LOOP", "錯誤 11013"},
    };
    int ran = 0;
    for (const RouterCase& c : cases) {
        const char* address = getenv(c.variable);
        if (address == nullptr) continue;
        SCOPED_TRACE(c.variable);
        ran++;
        SetUp();
        runSeries(ipv4(address), 2);
        EXPECT_EQ(target.ping.sent, 2);
        EXPECT_EQ(target.ping.ok, 0);
        EXPECT_STREQ(target.ping.error, c.error);
        EXPECT_EQ(transcriptText(), std::string("  ping       成功 0/2（全部失敗）\r\n             錯誤：") +
                                        c.error + "\r\n");
    }
    if (ran == 0) GTEST_SKIP() << "needs the routed namespaces";
}

#ifndef _WIN32
// The POSIX backend matches replies itself. A responder in the silent namespace sees each
// echo request and answers it with near misses, or correctly.
enum Answer { kNearMisses, kCorrectly };

uint16_t checksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2) sum += (uint32_t)(bytes[i] << 8 | bytes[i + 1]);
    if (count % 2 != 0) sum += (uint32_t)(bytes[count - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

int rawSocketFrom(const char* source) {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = ipv4(source);
    bind(fd, (sockaddr*)&in, sizeof in);
    return fd;
}

void sendReply(int fd, const uint8_t* request, size_t length, int idDelta, int seqDelta, bool badSum) {
    uint8_t reply[128];
    memcpy(reply, request, length);
    reply[0] = 0;
    reply[2] = reply[3] = 0;
    reply[5] = (uint8_t)(reply[5] + idDelta);
    reply[7] = (uint8_t)(reply[7] + seqDelta);
    uint16_t sum = checksum(reply, length);
    if (badSum) sum ^= 0x00ff;
    reply[2] = (uint8_t)(sum >> 8);
    reply[3] = (uint8_t)sum;
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    sendto(fd, reply, length, 0, (sockaddr*)&to, sizeof to);
}

void respond(Answer answer, std::atomic<bool>* stop, std::atomic<int>* seen) {
    int listen = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int fromLoopback = rawSocketFrom("127.0.0.1");
    int fromElsewhere = rawSocketFrom("127.0.0.2");
    while (!stop->load()) {
        pollfd entry = {listen, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        uint8_t packet[256];
        ssize_t n = recv(listen, packet, sizeof packet, 0);
        if (n < 28) continue;
        size_t ip = (size_t)(packet[0] & 0x0f) * 4;
        const uint8_t* icmp = packet + ip;
        size_t length = (size_t)n - ip;
        if (icmp[0] != 8 || length != 40 || memcmp(icmp + 8, kData, 32) != 0) continue;
        seen->fetch_add(1);
        if (answer == kCorrectly) {
            sendReply(fromLoopback, icmp, length, 0, 0, false);
        } else {
            sendReply(fromLoopback, icmp, length, 1, 0, false);     // someone else's identifier
            sendReply(fromLoopback, icmp, length, 0, 1, false);     // another sequence
            sendReply(fromLoopback, icmp, length, 0, 0, true);      // damaged
            sendReply(fromElsewhere, icmp, length, 0, 0, false);    // from another address
        }
    }
    close(listen);
    close(fromLoopback);
    close(fromElsewhere);
}

TEST_F(IcmpEcho, OnlyTheAnswerToOurRequestCounts) {
    if (getenv("MEASURE_ECHO_SILENT") == nullptr) GTEST_SKIP() << "needs the silent namespace";
    for (Answer answer : {kCorrectly, kNearMisses}) {
        SCOPED_TRACE(answer == kCorrectly ? "answered correctly" : "near misses only");
        std::atomic<bool> stop(false);
        std::atomic<int> seen(0);
        std::thread responder(respond, answer, &stop, &seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // responder ready
        IcmpEchoOutcome outcome = echoOnce(kLoopback, nullptr);
        stop = true;
        responder.join();
        EXPECT_EQ(seen.load(), 1);
        if (answer == kCorrectly) {
            EXPECT_EQ(outcome.replies, 1u);
            EXPECT_EQ(outcome.status, 0u);
        } else {
            EXPECT_EQ(outcome.replies, 0u);
            EXPECT_EQ(outcome.lastError, 11010u);
        }
    }
}

// An answered echo is timed by the kernel's stamps of its request and its reply, on the
// datagram and on the raw socket alike (netns_icmp.sh runs this with both): the stamps
// lie between the clock readings right before sendto and right after the reply was read,
// and the whole milliseconds are cut from them.
TEST_F(IcmpEcho, AnAnsweredEchoIsTimedByTheKernelsStamps) {
    const bool silent = getenv("MEASURE_ECHO_SILENT") != nullptr;
    std::atomic<bool> stop(false);
    std::atomic<int> seen(0);
    std::thread responder;
    if (silent) {
        responder = std::thread(respond, kCorrectly, &stop, &seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // responder ready
    }
    IcmpEchoOutcome outcome = echoOnce(kLoopback, nullptr);
    stop = true;
    if (silent) responder.join();
    ASSERT_EQ(outcome.replies, 1u);
    ASSERT_EQ(outcome.status, 0u);

    IcmpEchoTiming timing;
    memset(&timing, 0, sizeof timing);
    icmpLastEchoTiming(&timing);
    ASSERT_TRUE(timing.valid);
    EXPECT_EQ(timing.sendSource, kIcmpTimedByKernel);
    EXPECT_EQ(timing.receiveSource, kIcmpTimedByKernel);
    EXPECT_LE(timing.beforeSendNs, timing.sentNs);
    EXPECT_LT(timing.sentNs, timing.receivedNs);
    EXPECT_LE(timing.receivedNs, timing.afterReceiveNs);
    EXPECT_EQ(timing.roundTripNs, timing.receivedNs - timing.sentNs);
    EXPECT_EQ((int64_t)outcome.roundTripMs, timing.roundTripNs / 1000000);
    // A wall-clock time of this century, not a stamp of another clock or an empty one.
    EXPECT_GT(timing.sentNs, (int64_t)1600000000 * 1000000000);
}
#endif

}  // namespace
