// Console and standard streams.
//
// consoleStartup: once, at the program's start, before anything is written or read:
// from then on a reader that has gone away (of the console, a pipe or a socket) only
// makes writes fail, and never ends the program. Never fails; calling it again is
// harmless.
//
// A ConsoleHandle is a standard stream. consoleOutputHandle / consoleInputHandle give
// standard output / input; neither fails (an absent stream gives a handle that is no
// console). consoleIsConsole: whether the stream is a console (a terminal).
//
// consoleWrite: `units` UTF-16 units to a console. consoleWriteBytes: `count` bytes as
// they are to a redirected stream. Both block until written; the outcome is not
// reported, and a reader that has gone away only makes the write fail.
//
// consoleReadLine: blocks until the user ends a line, then gives at most `maxUnits`
// UTF-16 units of it (line end included: "\r\n" on Windows, "\n" on POSIX) into `line`,
// which is not terminated. The rest of a longer line stays pending and the next read
// returns it at once; a read may give one unit less so as to keep a surrogate pair
// whole. `*count` is the number of units given: 0 at the end of input (a closed or
// hung-up terminal); false, with 0, when the read fails.
// consoleFlushInput discards all pending input.
//
// consoleSetTitle: the console window's title. Nothing of it ever reaches a redirected
// output; fine to call whether or not the output is a console.
#pragma once
#include <stdint.h>

typedef intptr_t ConsoleHandle;

void consoleStartup();
ConsoleHandle consoleOutputHandle();
ConsoleHandle consoleInputHandle();
bool consoleIsConsole(ConsoleHandle stream);
void consoleWrite(ConsoleHandle out, const char16_t* text, uint32_t units);
void consoleWriteBytes(ConsoleHandle out, const void* bytes, uint32_t count);
bool consoleReadLine(ConsoleHandle in, char16_t* line, uint32_t maxUnits, uint32_t* count);
void consoleFlushInput(ConsoleHandle in);
void consoleSetTitle(const char16_t* title);
