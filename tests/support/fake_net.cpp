/*
 * Answers name lookups from fakeNet without touching the network; the host name asked for is
 * ignored.
 */
#include "support/fake_net.h"

#include <gtest/gtest.h>
#include <stdio.h>

FakeNet fakeNet;

namespace {
// An address used purely as a recognisable non-null list pointer; nothing here reads through it.
NetLookup* theList() { return (NetLookup*)&fakeNet.address; }
}  // namespace

int netStartup() { return fakeNet.startupResult; }
void netCleanup() {}

int netLookupIpv4(const char16_t*, NetLookup** list) {
    fakeNet.lookups++;
    *list = fakeNet.lookupResult == 0 ? theList() : nullptr;
    return fakeNet.lookupResult;
}

bool netFirstIpv4(const NetLookup*, uint32_t* address) {
    if (!fakeNet.hasEntry) return false;
    *address = fakeNet.address;
    return true;
}

void netFreeLookup(NetLookup* list) {
    EXPECT_EQ(list, theList());
    fakeNet.listsFreed++;
}

void netIpv4Text(uint32_t address, char* out, int capacity) {
    const unsigned char* b = (const unsigned char*)&address;
    snprintf(out, (size_t)capacity, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}
