// How the POSIX echo backend timed the last request that icmpSendEcho saw answered,
// for the tests of this folder's echo file. Internal to the POSIX backend.
//
// The round trip is cut from the kernel's own time stamps where the socket gives them:
// the request's from the error queue (the stamp taken as the request entered the
// device's queue, else the driver's transmit stamp), the reply's from the receive stamp
// of the packet. Where one is missing, the clock read right before sendto, or right after
// the reply was read, stands in for it; where the wall clock stepped between the two
// (the stamps are wall-clock times), the monotonic clock gives the round trip.
#pragma once
#include <stdint.h>

enum IcmpTimeSource {
    kIcmpTimedByClock = 0,   // a clock read in user space, right at sendto / recvmsg
    kIcmpTimedByKernel = 1,  // the kernel's time stamp of the packet
};

struct IcmpEchoTiming {
    bool valid;             // an answered request has been timed since the start
    int sendSource;         // IcmpTimeSource of the request's time
    int receiveSource;      // IcmpTimeSource of the reply's time
    int64_t beforeSendNs;   // CLOCK_REALTIME right before sendto
    int64_t sentNs;         // the request's time (CLOCK_REALTIME)
    int64_t receivedNs;     // the reply's time (CLOCK_REALTIME)
    int64_t afterReceiveNs; // CLOCK_REALTIME right after the reply was read
    int64_t roundTripNs;    // what the whole milliseconds were cut from
};

// The timing of the last answered request (valid false before the first).
void icmpLastEchoTiming(IcmpEchoTiming* out);
