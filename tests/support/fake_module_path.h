// The scripted stand-in of platform/module_path.h (fake_module_path.cpp): modulePath
// gives `path`, cut to the capacity and terminated, and counts the call in `calls`; an
// empty path is a program file that cannot be obtained (0). pathSeparator gives
// `separator`.
#pragma once
#include <string>

#include "platform/module_path.h"

struct FakeModulePath {
    std::u16string path;
    char16_t separator = u'/';
    int calls = 0;
};

extern FakeModulePath fakeModulePath;
