// Console and standard streams.
//
// A ConsoleHandle is a standard stream: a HANDLE from GetStdHandle on Windows, a file
// descriptor (0 or 1) on POSIX. consoleOutputHandle / consoleInputHandle give standard
// output / input; neither fails (an absent stream gives a handle that is no console).
// consoleIsConsole: GetConsoleMode succeeds on Windows, isatty on POSIX.
//
// consoleWrite: `units` UTF-16 units to a console (WriteConsoleW; POSIX writes them to
// the terminal as UTF-8). consoleWriteBytes: `count` bytes as they are to a redirected
// stream (WriteFile). Both block until written; the outcome is not reported, and a
// reader that has gone away only makes the write fail (POSIX ignores SIGPIPE from the
// first consoleOutputHandle on).
//
// consoleReadLine: blocks until the user ends a line, then gives at most `maxUnits`
// UTF-16 units of it (line end included, "\r\n" on Windows, "\n" on POSIX) into `line`,
// which is not terminated. The rest of a longer line stays pending and the next read
// returns it at once (POSIX keeps a surrogate pair whole, so a read may give one unit
// less, and holds pending input for one stream only). `*count` is the number of units
// given: 0 at the end of input (a closed or hung-up terminal); false, with 0, when the
// read fails.
// consoleFlushInput discards all pending input (FlushConsoleInputBuffer).
//
// consoleSetTitle: the console window's title (SetConsoleTitleW). On POSIX the title
// sequence goes to standard output only when it is a terminal, never into a redirected
// output. Fine to call whether or not the output is a console.
#pragma once
#include <stdint.h>

typedef intptr_t ConsoleHandle;

ConsoleHandle consoleOutputHandle();
ConsoleHandle consoleInputHandle();
bool consoleIsConsole(ConsoleHandle stream);
void consoleWrite(ConsoleHandle out, const char16_t* text, uint32_t units);
void consoleWriteBytes(ConsoleHandle out, const void* bytes, uint32_t count);
bool consoleReadLine(ConsoleHandle in, char16_t* line, uint32_t maxUnits, uint32_t* count);
void consoleFlushInput(ConsoleHandle in);
void consoleSetTitle(const char16_t* title);
