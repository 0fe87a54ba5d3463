// The scripted stand-in of platform/icmp.h (fake_icmp.cpp). icmpOpen fails unless
// `openSucceeds`, else gives kFakeIcmpHandle; icmpSendEcho gives the next of `echoes`
// (the last one repeats; none at all: a time-out, 11010), after `onEcho` has seen the
// request when the test set it; icmpClose closes. Each call is noted in `log` ("open",
// "echo", "close"), which the test may share with its other stand-ins. Sending on a
// handle that is not open, or closing one twice, is a test failure.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/icmp.h"

const IcmpHandle kFakeIcmpHandle = 0x5150;

struct FakeIcmp {
    bool openSucceeds = true;
    std::vector<IcmpEchoOutcome> echoes;
    size_t next = 0;  // requests sent so far
    bool open = false;
    std::vector<std::string> log;
    std::function<void(uint32_t address, const void* data, uint32_t dataSize, uint32_t timeoutMs)>
        onEcho;
};

extern FakeIcmp fakeIcmp;
