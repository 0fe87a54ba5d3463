// The console on the Windows console API: the handles are GetStdHandle's, a console is
// a handle for which GetConsoleMode succeeds; WriteConsoleW / WriteFile, ReadConsoleW
// in line mode, FlushConsoleInputBuffer, SetConsoleTitleW.
#include "platform/console.h"

#include <windows.h>

// char16_t and wchar_t are both 16-bit UTF-16 units on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t must be 16-bit here");

namespace {
HANDLE toHandle(ConsoleHandle stream) { return reinterpret_cast<HANDLE>(stream); }
}  // namespace

// Windows sends no signal for a write without a reader: the write fails, and that is
// all. Nothing to prepare.
void consoleStartup() {}

ConsoleHandle consoleOutputHandle() { return reinterpret_cast<ConsoleHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }

ConsoleHandle consoleInputHandle() { return reinterpret_cast<ConsoleHandle>(GetStdHandle(STD_INPUT_HANDLE)); }

bool consoleIsConsole(ConsoleHandle stream) {
    DWORD mode = 0;
    return GetConsoleMode(toHandle(stream), &mode) != 0;
}

void consoleWrite(ConsoleHandle out, const char16_t* text, uint32_t units) {
    DWORD written = 0;
    WriteConsoleW(toHandle(out), reinterpret_cast<const wchar_t*>(text), units, &written, nullptr);
}

void consoleWriteBytes(ConsoleHandle out, const void* bytes, uint32_t count) {
    DWORD written = 0;
    WriteFile(toHandle(out), bytes, count, &written, nullptr);
}

bool consoleReadLine(ConsoleHandle in, char16_t* line, uint32_t maxUnits, uint32_t* count) {
    DWORD read = 0;
    *count = 0;
    if (!ReadConsoleW(toHandle(in), reinterpret_cast<wchar_t*>(line), maxUnits, &read, nullptr)) return false;
    *count = read > maxUnits ? maxUnits : read;
    return true;
}

void consoleFlushInput(ConsoleHandle in) { FlushConsoleInputBuffer(toHandle(in)); }

void consoleSetTitle(const char16_t* title) { SetConsoleTitleW(reinterpret_cast<const wchar_t*>(title)); }
