/*
 * Answers echo requests from a list in fakeIcmp, keeping track of whether the handle is open.
 */
#include "support/fake_icmp.h"

#include <gtest/gtest.h>

FakeIcmp fakeIcmp;

bool icmpOpen(IcmpHandle* handle) {
    fakeIcmp.log.push_back("open");
    if (!fakeIcmp.openSucceeds) return false;
    fakeIcmp.open = true;
    *handle = kFakeIcmpHandle;
    return true;
}

void icmpSendEcho(IcmpHandle handle, uint32_t address, const void* data, uint32_t dataSize,
                  uint32_t timeoutMs, IcmpEchoOutcome* outcome) {
    EXPECT_TRUE(fakeIcmp.open);
    EXPECT_EQ(handle, kFakeIcmpHandle);
    // The hook runs before the answer is chosen, so it may still change echoes, and next is then
    // the zero-based number of this request.
    if (fakeIcmp.onEcho) fakeIcmp.onEcho(address, data, dataSize, timeoutMs);
    fakeIcmp.log.push_back("echo");
    const std::vector<IcmpEchoOutcome>& echoes = fakeIcmp.echoes;
    IcmpEchoOutcome e = {0, 0, 0, 11010};
    // With two echoes, requests 1, 2, 3 get entries 0, 1, 1.
    if (!echoes.empty()) e = echoes[fakeIcmp.next < echoes.size() ? fakeIcmp.next : echoes.size() - 1];
    fakeIcmp.next++;
    *outcome = e;
}

void icmpClose(IcmpHandle handle) {
    EXPECT_EQ(handle, kFakeIcmpHandle);
    EXPECT_TRUE(fakeIcmp.open);
    fakeIcmp.open = false;
    fakeIcmp.log.push_back("close");
}
