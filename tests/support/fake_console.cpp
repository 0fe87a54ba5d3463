/*
 * Plays both console streams out of the global fakeConsole, so output and typed input are checked
 * without a terminal. A failed stream check does not return early, so the text is still recorded
 * and later checks can see it.
 */
#include "support/fake_console.h"

#include <gtest/gtest.h>
#include <string.h>

FakeConsole fakeConsole;

void consoleStartup() {}
ConsoleHandle consoleOutputHandle() { return kFakeStdout; }
ConsoleHandle consoleInputHandle() { return kFakeStdin; }

bool consoleIsConsole(ConsoleHandle stream) {
    if (stream == kFakeStdout) return fakeConsole.outputIsConsole;
    if (stream == kFakeStdin) return fakeConsole.inputIsConsole;
    ADD_FAILURE() << "unknown stream " << stream;
    return false;
}

void consoleWrite(ConsoleHandle out, const char16_t* text, uint32_t units) {
    EXPECT_EQ(out, kFakeStdout);
    EXPECT_TRUE(fakeConsole.outputIsConsole) << "console write to a redirected output";
    fakeConsole.shown.append(text, units);
    fakeConsole.events.push_back("write");
    // The hook runs last, so it already finds this write in shown and events.
    if (fakeConsole.onShown) fakeConsole.onShown(text, units);
}

void consoleWriteBytes(ConsoleHandle out, const void* bytes, uint32_t count) {
    EXPECT_EQ(out, kFakeStdout);
    EXPECT_FALSE(fakeConsole.outputIsConsole) << "byte write to a console";
    fakeConsole.redirected.append((const char*)bytes, count);
    fakeConsole.events.push_back("bytes");
    if (fakeConsole.onBytes) fakeConsole.onBytes((const char*)bytes, count);
}

bool consoleReadLine(ConsoleHandle in, char16_t* line, uint32_t maxUnits, uint32_t* count) {
    EXPECT_EQ(in, kFakeStdin);
    fakeConsole.events.push_back("read:" + std::to_string(maxUnits));
    *count = 0;
    if (fakeConsole.typed.empty()) return false;
    std::u16string& current = fakeConsole.typed.front();
    // A line of 5 units read with maxUnits 3 gives 3 units, then 2, and leaves the queue once
    // emptied. An empty element still counts as a read: true with count 0.
    size_t n = current.size() < maxUnits ? current.size() : maxUnits;
    memcpy(line, current.data(), n * sizeof(char16_t));
    current.erase(0, n);
    if (current.empty()) fakeConsole.typed.pop_front();
    *count = (uint32_t)n;
    return true;
}

void consoleFlushInput(ConsoleHandle in) {
    EXPECT_EQ(in, kFakeStdin);
    fakeConsole.typed.clear();
    fakeConsole.events.push_back("flush");
}

// A null title is kept as empty text, because a u16string cannot be built from null.
void consoleSetTitle(const char16_t* title) { fakeConsole.title = title != nullptr ? title : u""; }
