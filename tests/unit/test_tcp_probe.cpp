// The TCP probe and series for real, against listeners on loopback: an open port, a
// closed one, one whose connects are never answered, and a port that closes mid-series.
// The pause between connects is scripted (the test acts in it); the clock is real.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET Fd;
const Fd kNoFd = INVALID_SOCKET;
void closeFd(Fd fd) { closesocket(fd); }
void setNonBlocking(Fd fd) {
    u_long on = 1;
    ioctlsocket(fd, FIONBIO, &on);
}
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int Fd;
const Fd kNoFd = -1;
void closeFd(Fd fd) { close(fd); }
void setNonBlocking(Fd fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
#endif

#include "console/console.h"
#include "measure/measure.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/fake_clock.h"
#include "support/transcript_text.h"
#ifndef _WIN32
#include "platform/posix/tcp_wait.h"
#include "platform/tcp.h"
#endif

namespace {

const uint32_t kLoopback = htonl(0x7F000001);

std::function<void()> duringPause;
int& pauses = fakeClock.pauses;  // the clock is the scripted stand-in (support/fake_clock.h)

}  // namespace

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loopback socket bound to a port of the system's choice; listening when backlog >= 0.
Fd boundSocket(int backlog, int* port) {
    Fd fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(fd, kNoFd);
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(bind(fd, (sockaddr*)&in, sizeof in), 0);
    if (backlog >= 0) {
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    socklen_t length = sizeof in;
    getsockname(fd, (sockaddr*)&in, &length);
    *port = ntohs(in.sin_port);
    return fd;
}

// Connects to the port and waits up to `ms` for the outcome; true when connected.
bool connectWithin(int port, int ms, Fd* out) {
    Fd fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    setNonBlocking(fd);
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons((uint16_t)port);
    in.sin_addr.s_addr = kLoopback;
    connect(fd, (sockaddr*)&in, sizeof in);
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(fd, &writeSet);
    timeval limit = {0, ms * 1000};
    bool done = select((int)fd + 1, nullptr, &writeSet, nullptr, &limit) > 0;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, (char*)&error, &length);
    *out = fd;
    return done && error == 0;
}

class TcpLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(netStartup(), 0);
        initConsole();
    }
    void SetUp() override {
        releaseTranscript();
        duringPause = nullptr;
        fakeClock = FakeClock();  // the real counter; a pause in which the test acts
        fakeClock.onSleep = [](uint32_t) {
            if (duringPause) duringPause();
        };
    }
    void TearDown() override {
        duringPause = nullptr;
        for (Fd fd : sockets) closeFd(fd);
        releaseTranscript();
    }
    Fd keep(Fd fd) {
        sockets.push_back(fd);
        return fd;
    }
    std::vector<Fd> sockets;
};

TEST_F(TcpLoopback, OpenPortConnects) {
    int port = 0;
    keep(boundSocket(16, &port));
    char errorText[64];
    memset(errorText, 'x', sizeof errorText);
    double ms = probeTcpConnect(kLoopback, port, errorText, 64);
    EXPECT_GE(ms, 0.0);
    for (char c : errorText) EXPECT_EQ(c, 'x');
}

TEST_F(TcpLoopback, ClosedPortIsRefused) {
    int port = 0;
    keep(boundSocket(-1, &port));  // bound, not listening: the port stays ours and closed
    char errorText[64] = {0};
    EXPECT_EQ(probeTcpConnect(kLoopback, port, errorText, 64), -1.0);
    EXPECT_STREQ(errorText, "被拒絕（埠沒開）");
}

// A listener whose accept queue is full drops new connection requests unanswered; the
// probe gives up after its 3 seconds.
TEST_F(TcpLoopback, UnansweredConnectTimesOut) {
    int port = 0;
    keep(boundSocket(0, &port));
    int filled = 0;
    for (;;) {
        Fd filler = kNoFd;
        bool connected = connectWithin(port, 300, &filler);
        keep(filler);
        if (!connected) break;
        ASSERT_LT(++filled, 64) << "the accept queue never filled";
    }
    char errorText[64] = {0};
    double start = nowMs();
    EXPECT_EQ(probeTcpConnect(kLoopback, port, errorText, 64), -1.0);
    EXPECT_GE(nowMs() - start, 2999.0);  // not before the limit
    EXPECT_STREQ(errorText, "逾時");
}

TEST_F(TcpLoopback, SeriesOfTwoPortsInOrder) {
    int open = 0;
    int closed = 0;
    keep(boundSocket(16, &open));
    keep(boundSocket(-1, &closed));
    static TargetRecord target;
    memset(&target, 0, sizeof target);
    target.address = kLoopback;
    target.portCount = 2;
    target.ports[0] = open;
    target.ports[1] = closed;
    Settings settings;
    memset(&settings, 0, sizeof settings);
    settings.TcpCount = 2;
    settings.IntervalMs = 50;
    runTcpSeries(&target, &settings);

    EXPECT_EQ(target.tcp[0].sent, 2);
    EXPECT_EQ(target.tcp[0].ok, 2);
    EXPECT_GE(target.tcp[0].samplesMs[0], 0.0);
    EXPECT_GE(target.tcp[0].samplesMs[1], 0.0);
    EXPECT_STREQ(target.tcp[0].error, "");
    EXPECT_EQ(target.tcp[1].sent, 2);
    EXPECT_EQ(target.tcp[1].ok, 0);
    EXPECT_STREQ(target.tcp[1].error, "被拒絕（埠沒開）");
    EXPECT_EQ(pauses, 2);  // one within each port's series

    char openLabel[16];
    char closedLabel[16];
    snprintf(openLabel, sizeof openLabel, "TCP %-6d", open);
    snprintf(closedLabel, sizeof closedLabel, "TCP %-6d", closed);
    const std::string figures = "  平均 [0-9]+\\.[0-9] ms  最小 [0-9]+\\.[0-9]  最大 [0-9]+\\.[0-9]  抖動 [0-9]+\\.[0-9]";
    std::regex lines("  " + std::string(openLabel) + " 成功 2/2（掉包 0%）" + figures + "\r\n" +
                     "  " + closedLabel + " 成功 0/2（全部失敗）\r\n" +
                     "             錯誤：被拒絕（埠沒開）\r\n");
    EXPECT_TRUE(std::regex_match(transcriptText(), lines)) << transcriptText();
}

TEST_F(TcpLoopback, PortThatClosesDuringTheSeries) {
    int port = 0;
    Fd listener = boundSocket(16, &port);
    duringPause = [&]() {
        if (pauses == 1) closeFd(listener);
    };
    static TargetRecord target;
    memset(&target, 0, sizeof target);
    target.address = kLoopback;
    target.portCount = 1;
    target.ports[0] = port;
    Settings settings;
    memset(&settings, 0, sizeof settings);
    settings.TcpCount = 3;
    settings.IntervalMs = 50;
    runTcpSeries(&target, &settings);

    EXPECT_EQ(target.tcp[0].sent, 3);
    EXPECT_EQ(target.tcp[0].ok, 1);
    EXPECT_STREQ(target.tcp[0].error, "被拒絕（埠沒開）");
    char label[16];
    snprintf(label, sizeof label, "TCP %-6d", port);
    std::regex lines("  " + std::string(label) + " 成功 1/3（掉包 67%）  平均 ([0-9]+\\.[0-9]) ms  " +
                     "最小 \\1  最大 \\1  抖動 0\\.0\r\n             錯誤：被拒絕（埠沒開）\r\n");
    EXPECT_TRUE(std::regex_match(transcriptText(), lines)) << transcriptText();
}

#ifndef _WIN32
// The POSIX wait asks without sleeping around the time a connect is expected: over a
// first connect to an address, and around the last connect's time to it after that.
int connectOnce(int port, TcpWaitRecord* record) {
    TcpSocket sock = 0;
    EXPECT_EQ(tcpCreate(&sock), 0);
    tcpSetNonBlocking(sock);
    TcpAddress address;
    tcpFillAddress(kLoopback, port, &address);
    int rc = tcpStartConnect(sock, &address);
    int outcome = rc == 0 ? kTcpConnected : rc == 10035 ? tcpWaitConnect(sock, 3000) : kTcpFailed;
    if (rc == 10035) tcpLastWait(record);
    tcpClose(sock);
    return rc == 0 ? -1 : outcome;  // -1: decided inside connect(), no wait to look at
}

TEST_F(TcpLoopback, WaitIsAwakeAroundTheExpectedTime) {
    int first = 0;
    int second = 0;
    keep(boundSocket(16, &first));
    keep(boundSocket(16, &second));
    struct Step {
        int* port;
        bool expected;
    };
    const Step steps[] = {{&first, false}, {&first, true}, {&first, true}, {&second, false}, {&second, true}};
    for (const Step& step : steps) {
        TcpWaitRecord record = {true, -1, -1};
        int outcome = connectOnce(*step.port, &record);
        if (outcome == -1) GTEST_SKIP() << "loopback connects complete inside connect() here";
        EXPECT_EQ(outcome, kTcpConnected);
        EXPECT_EQ(record.expected, step.expected);
        EXPECT_EQ(record.phase, kTcpDecidedAwake);
        if (step.expected) {
            EXPECT_GT(record.expectedNs, 0);
            EXPECT_LT(record.expectedNs, kTcpFirstSpinMs * 1000000);  // a loopback connect, not a time-out
        } else {
            EXPECT_EQ(record.expectedNs, 0);
        }
    }
}
#endif

}  // namespace
