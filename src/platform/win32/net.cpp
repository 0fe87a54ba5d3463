/*
 * Starts and stops Winsock, and turns a host name into an IPv4 address and an address into text.
 * netStartup comes before the lookups; netFirstIpv4 reads the list netLookupIpv4 gave, and
 * netFreeLookup releases it.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/text.h"

int netStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void netCleanup() { WSACleanup(); }

int netLookupIpv4(const char16_t* host, NetLookup** list) {
    ADDRINFOW hints;
    ZeroMemory(&hints, sizeof hints);
    // Asking for AF_INET alone lets netFirstIpv4 read the first ai_addr as a sockaddr_in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* result = nullptr;
    // GetAddrInfoW already answers in Winsock numbers.
    int rc = GetAddrInfoW((const wchar_t*)host, nullptr, &hints, &result);
    *list = rc == 0 ? (NetLookup*)result : nullptr;
    return rc;
}

bool netFirstIpv4(const NetLookup* list, uint32_t* address) {
    const ADDRINFOW* entry = (const ADDRINFOW*)list;
    if (entry == nullptr || entry->ai_addr == nullptr) return false;
    *address = ((const sockaddr_in*)entry->ai_addr)->sin_addr.s_addr;
    return true;
}

void netFreeLookup(NetLookup* list) { FreeAddrInfoW((ADDRINFOW*)list); }

void netIpv4Text(uint32_t address, char* out, int capacity) {
    in_addr value;
    value.s_addr = address;
    // Four three-digit parts and three dots take 15 characters, 16 with the terminator; a text
    // that does not fit comes back empty.
    if (inet_ntop(AF_INET, &value, out, (size_t)capacity) == nullptr && capacity > 0) out[0] = 0;
}
