// ICMP echo.
//
// icmpOpen: opens the means to send echo requests; false when that fails (nothing is
// then to be closed). icmpClose releases it.
//
// icmpSendEcho: sends one echo request with `dataSize` bytes of `data` (at most
// kIcmpMaxData) and no IP options to `address` (IPv4, network byte order), and blocks
// until the answer or `timeoutMs` have passed (one deadline for the whole request).
// The outcome is what IcmpSendEcho with a 124-byte reply buffer gives, on both builds:
//   replies      the number of reply records (0 on failure);
//   status       the first record's Status when replies > 0: 0 for an echo reply, else
//                the IP_* code of an ICMP error about the request (11002 net / 11003
//                host / 11005 port unreachable, 11013 time-to-live expired, ...);
//   roundTripMs  the first record's RoundTripTime: whole milliseconds, cut, not rounded;
//   lastError    GetLastError when replies is 0: 11010 IP_REQ_TIMED_OUT for no answer
//                in time, the IP_* code of a request the system would not send, 11050
//                IP_GENERAL_FAILURE when nothing better applies.
// Only an answer to this very request counts; every other packet is ignored.
#pragma once
#include <stdint.h>

typedef intptr_t IcmpHandle;

const uint32_t kIcmpMaxData = 64;

struct IcmpEchoOutcome {
    uint32_t replies;
    uint32_t status;
    uint32_t roundTripMs;
    uint32_t lastError;
};

bool icmpOpen(IcmpHandle* handle);
void icmpSendEcho(IcmpHandle handle, uint32_t address, const void* data, uint32_t dataSize,
                  uint32_t timeoutMs, IcmpEchoOutcome* outcome);
void icmpClose(IcmpHandle handle);
