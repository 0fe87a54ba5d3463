// The scripted stand-in of platform/console.h (fake_console.cpp): a console or a
// redirected output that the test plays, and the lines the player types.
//
// Standard output is kFakeStdout, standard input kFakeStdin; consoleIsConsole says what
// outputIsConsole / inputIsConsole say (the all-false start: a redirected output and no
// console input, as under CI). consoleWrite appends to `shown` and is a test failure
// when the output is no console; consoleWriteBytes appends to `redirected` and is one
// when it is. Every write of either kind then goes to `onShown` when that is set.
// consoleReadLine gives, like ReadConsoleW in line mode, at most maxUnits of the first
// typed line, the rest staying for the next read; with nothing typed the read fails
// (false, count 0), so a prompt never waits. consoleFlushInput drops what is typed.
// consoleSetTitle keeps the title in `title`. `events` logs "write", "bytes", "flush"
// and "read:<maxUnits>" in order.
#pragma once
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"

const ConsoleHandle kFakeStdout = 11;
const ConsoleHandle kFakeStdin = 10;

struct FakeConsole {
    bool outputIsConsole = false;
    bool inputIsConsole = false;
    std::u16string shown;              // units written to the console
    std::string redirected;            // bytes written to a redirected output
    std::deque<std::u16string> typed;  // console input, one element per typed line
    std::vector<std::string> events;
    std::u16string title;
    std::function<void(const char16_t* units, uint32_t count)> onShown;  // console writes
    std::function<void(const char* bytes, uint32_t count)> onBytes;      // redirected writes
};

// The one console of the test program; assign FakeConsole() to start afresh.
extern FakeConsole fakeConsole;
