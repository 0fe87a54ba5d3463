/*
 * Sends formatted text both to an in-memory transcript and to standard output, as UTF-16 on a
 * console and as UTF-8 when redirected. initConsole has to run first, because output and prompts
 * branch on the handle and flag it stores. Prompts print through say and so enter the transcript,
 * while typed answers and the progress counter do not.
 */
#include "console/console.h"

#include <stdarg.h>
#include <string.h>

#include "common/memory.h"
#include "common/text.h"
#include "platform/console.h"

Transcript transcript = {nullptr, 0, 0};

namespace {

// Written once by initConsole, only read afterwards.
ConsoleHandle stdoutHandle = 0;
int stdoutIsConsole = 0;

const uint32_t kFirstTranscriptBytes = 8192;
const int kSayUnits = 2048;
const int kSayBytes = 6144;  // three bytes per UTF-16 unit: the conversion always fits
const int kProgressUnits = 32;
const uint32_t kLineUnits = 255;
const uint32_t kEnterUnits = 15;

// Must be at least as wide as the counter it erases: "  … 200/200 " takes 12 characters. The last
// CR lets the next text start at column 0.
const char16_t kProgressBlank[] = u"\r              \r";

}  // namespace

void initConsole() {
    consoleStartup();
    stdoutHandle = consoleOutputHandle();
    stdoutIsConsole = consoleIsConsole(stdoutHandle) ? 1 : 0;
}

void appendTranscript(const void* bytes, uint32_t count) {
    void* storage = appendGrowable(transcript.data, &transcript.length, &transcript.capacity,
                                   kFirstTranscriptBytes, bytes, count);
    if (storage != nullptr) transcript.data = (uint8_t*)storage;  // else this piece is lost
}

void say(const char16_t* format, ...) {
    char16_t text[kSayUnits];
    va_list args;
    va_start(args, format);
    formatText16V(text, kSayUnits, format, args);
    va_end(args);

    char bytes[kSayBytes];
    // n counts the terminating zero, hence n - 1 below.
    int n = utf16ToUtf8(text, bytes, sizeof bytes);

    if (n > 0) {
        for (int i = 0; i < n - 1; i++) {
            if (bytes[i] == '\n') {
                // Just the transcript gets CR LF; redirected output keeps the bare LF.
                appendTranscript("\r\n", 2);
            } else {
                appendTranscript(&bytes[i], 1);
            }
        }
    }

    if (stdoutIsConsole) {
        consoleWrite(stdoutHandle, text, (uint32_t)textLength16(text));
    } else if (n > 1) {
        consoleWriteBytes(stdoutHandle, bytes, (uint32_t)(n - 1));
    }
}

void showProgress(int done, int total) {
    if (!stdoutIsConsole) return;
    char16_t text[kProgressUnits];
    formatText16(text, kProgressUnits, u"\r  \u2026 %d/%d ", done, total);
    consoleWrite(stdoutHandle, text, (uint32_t)textLength16(text));
    if (done == total) {
        consoleWrite(stdoutHandle, kProgressBlank, (uint32_t)textLength16(kProgressBlank));
    }
}

void askLine(const char16_t* promptText, char16_t* answer, int answerCapacity) {
    if (answerCapacity <= 0) return;
    // Emptied before the early returns, so a skipped or failed prompt reads as an empty answer.
    answer[0] = 0;
    ConsoleHandle in = consoleInputHandle();
    if (!stdoutIsConsole || !consoleIsConsole(in)) return;

    say(u"%s", promptText);

    char16_t line[kLineUnits + 1];
    uint32_t n = 0;
    if (!consoleReadLine(in, line, kLineUnits, &n)) return;
    if (n > kLineUnits) n = kLineUnits;
    // In bounds even at n = 255, since the array has one unit more than is read.
    line[n] = 0;
    // Strips either form of line end: "ab\r\n" goes from n = 4 to 2.
    while (n > 0 && (line[n - 1] == u'\r' || line[n - 1] == u'\n')) {
        n--;
        line[n] = 0;
    }
    copyText16(answer, (size_t)answerCapacity, line);
}

void waitForEnter() {
    ConsoleHandle in = consoleInputHandle();
    if (!stdoutIsConsole || !consoleIsConsole(in)) return;

    say(u"\n按 Enter 關閉視窗…");
    // Keys pressed during the run must not end the pause.
    consoleFlushInput(in);
    char16_t keys[kEnterUnits + 1];
    uint32_t n = 0;
    consoleReadLine(in, keys, kEnterUnits, &n);
}

void releaseTranscript() {
    releaseBytes(transcript.data);
    // Back to the initial empty state, so no stale pointer or length is left for a later append.
    transcript.data = nullptr;
    transcript.length = 0;
    transcript.capacity = 0;
}
