// The console on a terminal: the handles are the file descriptors 1 and 0, a console is
// a descriptor for which isatty holds. consoleStartup ignores SIGPIPE. consoleWrite
// writes the units as UTF-8. consoleReadLine reads UTF-8 and keeps the pending rest of a line for one
// descriptor only. The title is the terminal's title sequence, written only when
// standard output is a terminal.
#include "platform/console.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "common/text.h"

namespace {

// Input that was read from the terminal but not handed out yet. A canonical terminal
// line is at most 4096 bytes, so one line always fits. It belongs to one stream only.
const uint32_t kPendingBytes = 4096;
uint8_t pending[kPendingBytes];
uint32_t pendingStart = 0;
uint32_t pendingEnd = 0;
int pendingFd = -1;

const uint32_t kWriteChunkUnits = 512;

void writeAll(int fd, const void* bytes, size_t count) {
    const char* p = (const char*)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        count -= (size_t)n;
    }
}

// Bytes of the UTF-8 character at p: its full length, the length of the broken start
// of a sequence (which decodes to U+FFFD), or 0 when more bytes are needed to know.
uint32_t sequenceLength(const uint8_t* p, uint32_t available) {
    uint8_t lead = p[0];
    uint32_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    for (uint32_t i = 1; i < length; i++) {
        if (i >= available) return 0;
        if ((p[i] & 0xC0) != 0x80) return i;
    }
    return length;
}

// Decodes `length` bytes of pending input into units (at most 4); returns their number.
int decodePiece(const uint8_t* bytes, uint32_t length, char16_t* units) {
    if (bytes[0] == 0) {  // a typed NUL is a unit like any other
        units[0] = 0;
        return 1;
    }
    char piece[5];
    memcpy(piece, bytes, length);
    piece[length] = 0;
    char16_t decoded[6];
    int n = utf8ToUtf16(piece, decoded, 6) - 1;
    if (n <= 0) return 0;
    memcpy(units, decoded, (size_t)n * sizeof(char16_t));
    return n;
}

}  // namespace

// A reader that goes away must only make our writes fail, as on Windows, not end the
// program: SIGPIPE is ignored for the whole process.
void consoleStartup() { signal(SIGPIPE, SIG_IGN); }

ConsoleHandle consoleOutputHandle() { return STDOUT_FILENO; }

ConsoleHandle consoleInputHandle() { return STDIN_FILENO; }

bool consoleIsConsole(ConsoleHandle stream) { return isatty((int)stream) == 1; }

void consoleWrite(ConsoleHandle out, const char16_t* text, uint32_t units) {
    // The terminal takes UTF-8; its output processing turns each LF into CR LF.
    char16_t chunk[kWriteChunkUnits + 1];
    char bytes[kWriteChunkUnits * 3 + 1];
    uint32_t done = 0;
    while (done < units) {
        uint32_t take = units - done;
        if (take > kWriteChunkUnits) {
            take = kWriteChunkUnits;
            // Keep a surrogate pair together in one chunk.
            char16_t last = text[done + take - 1];
            if (last >= 0xD800 && last <= 0xDBFF) take--;
        }
        memcpy(chunk, text + done, take * sizeof(char16_t));
        chunk[take] = 0;
        int n = utf16ToUtf8(chunk, bytes, sizeof bytes);
        if (n > 1) writeAll((int)out, bytes, (size_t)(n - 1));
        done += take;
    }
}

void consoleWriteBytes(ConsoleHandle out, const void* bytes, uint32_t count) { writeAll((int)out, bytes, count); }

bool consoleReadLine(ConsoleHandle in, char16_t* line, uint32_t maxUnits, uint32_t* count) {
    int fd = (int)in;
    *count = 0;
    if (fd != pendingFd) {
        pendingStart = pendingEnd = 0;
        pendingFd = fd;
    }
    if (maxUnits == 0) return true;

    for (;;) {
        // Hand out whole characters up to the line end, as many as fit.
        uint32_t got = 0;
        while (got < maxUnits && pendingStart < pendingEnd) {
            uint32_t length = sequenceLength(pending + pendingStart, pendingEnd - pendingStart);
            if (length == 0) break;
            char16_t units[4];
            int n = decodePiece(pending + pendingStart, length, units);
            if (got + (uint32_t)n > maxUnits) {
                if (got > 0) break;
                // A pair that can never fit the caller's room.
                units[0] = 0xFFFD;
                n = 1;
            }
            memcpy(line + got, units, (size_t)n * sizeof(char16_t));
            got += (uint32_t)n;
            pendingStart += length;
            if (pending[pendingStart - 1] == '\n') break;
        }
        if (got > 0) {
            *count = got;
            return true;
        }

        // Nothing complete is pending: wait for the terminal (canonical mode returns
        // when a line has been ended, the terminal echoing what is typed).
        uint32_t left = pendingEnd - pendingStart;
        memmove(pending, pending + pendingStart, left);
        pendingStart = 0;
        pendingEnd = left;
        ssize_t n;
        do {
            n = read(fd, pending + pendingEnd, kPendingBytes - pendingEnd);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (n == 0) {
            // End of input: a cut-off character still counts as one.
            if (pendingEnd == 0) return true;
            pendingStart = pendingEnd = 0;
            line[0] = 0xFFFD;
            *count = 1;
            return true;
        }
        pendingEnd += (uint32_t)n;
    }
}

void consoleFlushInput(ConsoleHandle in) {
    tcflush((int)in, TCIFLUSH);
    if ((int)in == pendingFd) pendingStart = pendingEnd = 0;
}

void consoleSetTitle(const char16_t* title) {
    // The title sequence is meant for a terminal; a redirected output never gets it.
    if (isatty(STDOUT_FILENO) != 1) return;
    char16_t cut[256];
    copyText16(cut, sizeof cut / sizeof cut[0], title);
    char text[sizeof cut / sizeof cut[0] * 3 + 1];
    if (utf16ToUtf8(cut, text, sizeof text) == 0) return;
    char sequence[sizeof text + 8];
    size_t length = 0;
    memcpy(sequence, "\x1b]0;", 4);
    length = 4;
    for (const char* p = text; *p != 0; p++) {
        unsigned char c = (unsigned char)*p;
        // A control byte would end or break the sequence: it is left out.
        if (c < 0x20 || c == 0x7F) continue;
        sequence[length++] = (char)c;
    }
    sequence[length++] = '\x07';
    writeAll(STDOUT_FILENO, sequence, length);
}
