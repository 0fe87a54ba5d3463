/*
 * Plays connection attempts from fakeTcp while moving a simulated counter forward. tcpCreate
 * copies the attempt into current, and the later calls up to tcpClose answer from that copy. The
 * large outside ticks make a clock reading taken too early or too late stand out in the measured
 * duration.
 */
#include "support/fake_tcp.h"

#include <gtest/gtest.h>
#include <string.h>

FakeTcp fakeTcp;

void tcpFillAddress(uint32_t address, int port, TcpAddress* out) {
    fakeTcp.counter += kFakeTcpOutsideTicks;
    memset(out, 0, sizeof *out);
    // The first 4 bytes hold the address, which tcpStartConnect reads back and compares; the port
    // follows.
    memcpy(out->bytes, &address, 4);
    memcpy(out->bytes + 4, &port, 4);
    fakeTcp.log.push_back("address " + std::to_string(port));
}

int tcpCreate(TcpSocket* out) {
    fakeTcp.counter += kFakeTcpOutsideTicks;
    // next starts at the largest size_t, so the first increment wraps to 0 and selects the first
    // attempt. At least one attempt must be scripted.
    fakeTcp.next++;
    const std::vector<FakeConnect>& a = fakeTcp.attempts;
    fakeTcp.current = a[fakeTcp.next < a.size() ? fakeTcp.next : a.size() - 1];
    fakeTcp.log.push_back("create");
    // A failed creation leaves socketOpen false, so closing after it is a test failure.
    if (fakeTcp.current.createError != 0) return fakeTcp.current.createError;
    fakeTcp.socketOpen = true;
    *out = kFakeSocket;
    return 0;
}

void tcpSetNonBlocking(TcpSocket sock) {
    EXPECT_EQ(sock, kFakeSocket);
    fakeTcp.counter += kFakeTcpOutsideTicks;
    fakeTcp.log.push_back("nonblocking");
}

int tcpStartConnect(TcpSocket sock, const TcpAddress* address) {
    EXPECT_EQ(sock, kFakeSocket);
    uint32_t a;
    memcpy(&a, address->bytes, 4);
    EXPECT_EQ(a, fakeTcp.expectedAddress);
    fakeTcp.counter += fakeTcp.current.connectTicks;
    fakeTcp.log.push_back("connect");
    return fakeTcp.current.connectResult;
}

int tcpWaitConnect(TcpSocket sock, int timeoutMs) {
    EXPECT_EQ(sock, kFakeSocket);
    fakeTcp.counter += fakeTcp.current.waitTicks;
    fakeTcp.log.push_back("wait " + std::to_string(timeoutMs));
    return fakeTcp.current.waitOutcome;
}

int tcpPendingError(TcpSocket sock) {
    EXPECT_EQ(sock, kFakeSocket);
    fakeTcp.counter += kFakeTcpOutsideTicks;
    fakeTcp.log.push_back("pending");
    return fakeTcp.current.pendingError;
}

void tcpClose(TcpSocket sock) {
    EXPECT_EQ(sock, kFakeSocket);
    EXPECT_TRUE(fakeTcp.socketOpen);
    fakeTcp.socketOpen = false;
    fakeTcp.counter += kFakeTcpOutsideTicks;
    fakeTcp.log.push_back("close");
}
