// The scripted stand-in of platform/net.h (fake_net.cpp).
//
// netStartup returns `startupResult`. netLookupIpv4 counts the call in `lookups` and
// returns `lookupResult`, with a list only when that is 0. netFirstIpv4 gives `address`
// when `hasEntry`, else false. netFreeLookup checks that it gets that list back and
// counts it in `listsFreed`. netIpv4Text writes the dotted text of an address. The start
// is a network that starts and a lookup that finds nothing (11001 WSAHOST_NOT_FOUND).
#pragma once
#include <stdint.h>

#include "platform/net.h"

struct FakeNet {
    int startupResult = 0;
    int lookupResult = 11001;
    bool hasEntry = true;
    uint32_t address = 0;  // network byte order
    int lookups = 0;
    int listsFreed = 0;
};

extern FakeNet fakeNet;
