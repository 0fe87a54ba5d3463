// The real console backend: a redirected standard output on both builds, and on Linux
// a pseudo-terminal standing in for the console.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "console/console.h"
#include "platform/console.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// ---- standard output redirected to a file --------------------------------------------

#ifdef _WIN32
struct Redirect {
    HANDLE saved;
    HANDLE file;
};

Redirect redirectStdout(const char* path) {
    Redirect r;
    r.saved = GetStdHandle(STD_OUTPUT_HANDLE);
    r.file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, r.file);
    return r;
}

void restoreStdout(Redirect r) {
    SetStdHandle(STD_OUTPUT_HANDLE, r.saved);
    CloseHandle(r.file);
}
#else
struct Redirect {
    int saved;
};

Redirect redirectStdout(const char* path) {
    fflush(stdout);
    Redirect r;
    r.saved = dup(STDOUT_FILENO);
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
    return r;
}

void restoreStdout(Redirect r) {
    dup2(r.saved, STDOUT_FILENO);
    close(r.saved);
}
#endif

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(ConsoleBackend, RedirectedOutputGetsExactlyTheSaidBytes) {
    const char* path = "console_backend_redirected.txt";
    Redirect r = redirectStdout(path);
    // Nothing may report here: the test's own output would land in the file.
    bool outputIsConsole = consoleIsConsole(consoleOutputHandle());
    initConsole();
    consoleSetTitle(u"Velmora 線路測試");
    say(u"線路 %d\n", 7);
    showProgress(0, 5);
    showProgress(5, 5);
    char16_t answer[25] = u"unchanged";
    askLine(u"暱稱：", answer, 25);
    waitForEnter();
    say(u"a\rb\n");
    restoreStdout(r);

    EXPECT_FALSE(outputIsConsole);
    EXPECT_EQ(fileBytes(path), "線路 7\na\rb\n");
    EXPECT_EQ(std::string((const char*)transcript.data, transcript.length), "線路 7\r\na\rb\r\n");
    EXPECT_EQ(answer[0], 0);
    releaseTranscript();
    remove(path);
}

#ifndef _WIN32

TEST(ConsoleBackend, OutputToAPipeWithoutReaderIsOnlyLost) {
    consoleStartup();  // as the program does first
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[1]);
    ConsoleHandle out = consoleOutputHandle();
    consoleWriteBytes(out, "lost\n", 5);  // the program carries on
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(out, STDOUT_FILENO);
}

// ---- a pseudo-terminal as the console (Linux) ----------------------------------------

class Terminal : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;

    void SetUp() override { ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        if (slave >= 0) {
            consoleFlushInput(slave);  // leave nothing pending for the next test
            close(slave);
        }
        if (master >= 0) close(master);
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Waits until the terminal holds a whole line for the slave side to read.
    void waitForLine() {
        struct pollfd p = {slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
    std::u16string read(uint32_t maxUnits) {
        char16_t line[512];
        uint32_t count = 12345;
        EXPECT_TRUE(consoleReadLine(slave, line, maxUnits, &count));
        EXPECT_LE(count, maxUnits);
        return std::u16string(line, count);
    }
    // What the terminal shows, the echo of typed input included.
    std::string shown() {
        std::string all;
        char buffer[4096];
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 200) == 1) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            all.append(buffer, (size_t)n);
        }
        return all;
    }
};

TEST_F(Terminal, IsAConsoleAndAPipeIsNot) {
    EXPECT_TRUE(consoleIsConsole(slave));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_FALSE(consoleIsConsole(pipeEnds[0]));
    EXPECT_FALSE(consoleIsConsole(pipeEnds[1]));
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

struct LongLineCase {
    const char* name;
    std::string typed;
    std::u16string first;
    std::u16string rest;
};

std::string repeated(const char* piece, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += piece;
    return all;
}

TEST_F(Terminal, LongLineIsHandedOutIn255UnitPiecesWithTheRestPending) {
    const LongLineCase cases[] = {
        {"ASCII", std::string(300, 'a') + "\n", std::u16string(255, u'a'), std::u16string(45, u'a') + u"\n"},
        {"three-byte characters", repeated("測", 300) + "\n", std::u16string(255, u'測'),
         std::u16string(45, u'測') + u"\n"},
        // A surrogate pair is not split across two reads.
        {"pair at the boundary", std::string(254, 'a') + "\xF0\x9F\x98\x80" + "b\n", std::u16string(254, u'a'),
         u"\U0001F600b\n"},
        {"short line", "  名字  \n", u"  名字  \n", u""},
    };
    for (const LongLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        type(c.typed);
        EXPECT_EQ(read(255), c.first);
        if (!c.rest.empty()) {
            EXPECT_EQ(read(255), c.rest);  // at once, from what is pending
        }
    }
    // The next line is read fresh from the terminal.
    type("next\n");
    EXPECT_EQ(read(255), u"next\n");
}

TEST_F(Terminal, SmallReadsWalkThroughTheLine) {
    type("abcdefghij\n");
    EXPECT_EQ(read(4), u"abcd");
    EXPECT_EQ(read(4), u"efgh");
    EXPECT_EQ(read(4), u"ij\n");
}

TEST_F(Terminal, FlushDiscardsPendingAndUnreadInput) {
    type(std::string(300, 'a') + "\n");
    EXPECT_EQ(read(255), std::u16string(255, u'a'));  // 46 units stay pending
    type("typed during the run\n");
    waitForLine();
    consoleFlushInput(slave);
    type("after the prompt\n");
    EXPECT_EQ(read(15), u"after the promp");
    EXPECT_EQ(read(15), u"t\n");
}

TEST_F(Terminal, EndOfInputHangUpAndFailure) {
    char16_t line[16];
    uint32_t count = 99;
    type("\x04");  // Ctrl-D on an empty line: end of input, nothing read
    EXPECT_TRUE(consoleReadLine(slave, line, 15, &count));
    EXPECT_EQ(count, 0u);

    type("ab\x04");  // Ctrl-D inside a line hands over what was typed
    EXPECT_EQ(read(15), u"ab");

    close(master);  // a hung-up terminal reads as the end of input
    master = -1;
    count = 99;
    EXPECT_TRUE(consoleReadLine(slave, line, 15, &count));
    EXPECT_EQ(count, 0u);

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    count = 99;
    EXPECT_FALSE(consoleReadLine(pipeEnds[1], line, 15, &count));  // not readable
    EXPECT_EQ(count, 0u);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(Terminal, WriteShowsUtf8AndKeepsPairsAcrossChunks) {
    std::u16string text = std::u16string(511, u'a') + u"\U0001F600線\n";
    consoleWrite(slave, text.data(), (uint32_t)text.size());
    // The terminal's output processing turns the line feed into CR LF.
    EXPECT_EQ(shown(), std::string(511, 'a') + "\xF0\x9F\x98\x80線\r\n");
}

TEST_F(Terminal, TitleSequenceGoesToATerminalOnly) {
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    consoleSetTitle(u"Velmora 線路測試");
    consoleSetTitle(u"a\x1b]0;b\x07");  // control characters cannot break out of it
    dup2(saved, STDOUT_FILENO);
    EXPECT_EQ(shown(), "\x1b]0;Velmora 線路測試\x07\x1b]0;a]0;b\x07");

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    dup2(pipeEnds[1], STDOUT_FILENO);
    consoleSetTitle(u"Velmora 線路測試");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipeEnds[1]);
    char buffer[64];
    EXPECT_EQ(::read(pipeEnds[0], buffer, sizeof buffer), 0);  // nothing but the end
    close(pipeEnds[0]);
}

#endif

}  // namespace
