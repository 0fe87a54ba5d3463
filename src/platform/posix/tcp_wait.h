// How the POSIX backend's last tcpWaitConnect waited, for the tests of this folder's
// TCP file. Internal to the POSIX backend.
//
// A thread that sleeps in poll wakes a tenth of a millisecond or more after the
// SYN-ACK has come in (the scheduler's wake-up); one that keeps asking without sleeping
// sees the connect decided within microseconds. So the wait asks without sleeping
// around the time the connect is expected: over the whole of a first connect to an
// address (up to kTcpFirstSpinMs), and within kTcpWindowMs either side of the last
// connect's time to the same address after that; outside that window it sleeps in poll.
#pragma once
#include <stdint.h>

const int64_t kTcpFirstSpinMs = 200;  // the longest a first connect is waited for awake
const int64_t kTcpWindowMs = 1;       // either side of the expected time, awake

enum TcpWaitPhase {
    kTcpDecidedAsleep = 0,  // poll woke on the outcome (or the time-out passed)
    kTcpDecidedAwake = 1,   // seen while asking without sleeping
};

struct TcpWaitRecord {
    bool expected;       // the last connect to the same address gave the time to expect
    int64_t expectedNs;  // that time (0 when not expected)
    int phase;           // TcpWaitPhase in which the outcome was seen
};

// The record of the last tcpWaitConnect.
void tcpLastWait(TcpWaitRecord* out);
