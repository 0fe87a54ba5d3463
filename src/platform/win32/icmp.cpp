// ICMP echo through IcmpCreateFile and IcmpSendEcho.
#include "platform/icmp.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

namespace {
// A multiple of sizeof(DWORD): 124 / 4 gives 31 elements, so the array is exactly as long as
// IcmpSendEcho is told.
const DWORD kReplyBytes = 124;
}

bool icmpOpen(IcmpHandle* handle) {
    HANDLE h = IcmpCreateFile();
    if (h == INVALID_HANDLE_VALUE) return false;
    *handle = (IcmpHandle)h;
    return true;
}

void icmpSendEcho(IcmpHandle handle, uint32_t address, const void* data, uint32_t dataSize,
                  uint32_t timeoutMs, IcmpEchoOutcome* outcome) {
    // DWORD-aligned, as the reply records are read in place.
    DWORD reply[kReplyBytes / sizeof(DWORD)];
    DWORD replies = IcmpSendEcho((HANDLE)handle, (IPAddr)address, (LPVOID)data, (WORD)dataSize,
                                 nullptr, reply, kReplyBytes, timeoutMs);
    outcome->replies = replies;
    // 0 is also IP_SUCCESS, so this status means an answered echo only when replies is not 0.
    outcome->status = 0;
    outcome->roundTripMs = 0;
    outcome->lastError = 0;
    if (replies != 0) {
        const ICMP_ECHO_REPLY* first = (const ICMP_ECHO_REPLY*)reply;
        outcome->status = first->Status;
        outcome->roundTripMs = first->RoundTripTime;
    } else {
        // With no reply there is no record to read, so the reason comes from GetLastError, asked
        // before another API call can replace it.
        outcome->lastError = GetLastError();
    }
}

void icmpClose(IcmpHandle handle) { IcmpCloseHandle((HANDLE)handle); }
