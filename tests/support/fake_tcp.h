// The scripted stand-in of platform/tcp.h (fake_tcp.cpp): connect primitives that play
// one FakeConnect per attempt (tcpCreate takes the next; the last one repeats) and let
// time pass on `counter` as they go: every call outside the timed connect adds
// kFakeTcpOutsideTicks, the connect and its wait add the attempt's own ticks. A test
// whose clock reads `counter` sees which calls fall between two readings. Each call is
// noted in `log` ("address <port>", "create", "nonblocking", "connect", "wait <ms>",
// "pending", "close"), which the test may share with its other stand-ins.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/tcp.h"

const TcpSocket kFakeSocket = 77;
const int64_t kFakeTcpOutsideTicks = 1000000000;

struct FakeConnect {
    int createError;   // tcpCreate
    int connectResult; // tcpStartConnect: 0, 10035 or an error
    int64_t connectTicks;
    int waitOutcome;   // tcpWaitConnect
    int64_t waitTicks;
    int pendingError;  // tcpPendingError
};

struct FakeTcp {
    std::vector<FakeConnect> attempts;
    size_t next = -1;
    FakeConnect current;
    int64_t counter = 5000000;
    bool socketOpen = false;
    uint32_t expectedAddress = 0;  // what tcpStartConnect must be given
    std::vector<std::string> log;
};

extern FakeTcp fakeTcp;
