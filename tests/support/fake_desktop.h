// The scripted stand-in of platform/desktop.h (fake_desktop.cpp): desktopFolder counts
// the call in `lookups`, notes "desktop;" in `*calls` when the test gave a log, and gives
// `path` (cut to the capacity) when `present`, else the empty text and false.
#pragma once
#include <string>

#include "platform/desktop.h"

struct FakeDesktop {
    bool present = false;
    std::u16string path;
    int lookups = 0;
    std::string* calls = nullptr;
};

extern FakeDesktop fakeDesktop;
