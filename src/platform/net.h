// Network start-up and name lookup.
//
// netStartup: starts the network library (Winsock 2.2 on Windows; POSIX has none to
// start). Returns 0 on success, else the start-up's own error number. netCleanup undoes
// it.
//
// netLookupIpv4: blocking lookup of `host` (UTF-16), IPv4 and stream sockets only, no
// service, no time-out of our own: the system resolver takes as long as it takes.
// Returns 0 and a list (maybe empty) on success, else a Winsock error number on both
// builds (11001 WSAHOST_NOT_FOUND for a name that does not exist, 11002 WSATRY_AGAIN,
// 11003 WSANO_RECOVERY, 11004 WSANO_DATA, 10022 WSAEINVAL, 8 WSA_NOT_ENOUGH_MEMORY,
// 10047 WSAEAFNOSUPPORT, 10044 WSAESOCKTNOSUPPORT, 10109 WSATYPE_NOT_FOUND, otherwise
// 11003). The backend's own preparation (hints, the POSIX build's UTF-8 copy of the
// name) is a few stores and lies inside the caller's clock readings. The list is
// released with netFreeLookup; nothing is returned (and nothing must be released) on
// failure.
// netFirstIpv4 gives the first entry's address in network byte order; false when the
// list is empty.
// netIpv4Text writes the dotted text into `capacity` bytes (46 is always enough).
#pragma once
#include <stdint.h>

struct NetLookup;

int netStartup();
void netCleanup();
int netLookupIpv4(const char16_t* host, NetLookup** list);
bool netFirstIpv4(const NetLookup* list, uint32_t* address);
void netFreeLookup(NetLookup* list);
void netIpv4Text(uint32_t address, char* out, int capacity);
