// The receiver's log on standard error: one line per event and one per request, each with
// its level and the UTC time, as text or as one JSON object. When standard error is not a
// terminal (journald, a file), every line begins with the level as journald reads it: <3>
// error, <4> warning, <6> info, <7> debug. Callers pass no secret and no text a player
// typed. Lines of several threads never interleave.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/config.h"

namespace receiver {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// The format (config.logFormat: "text" or "json") and the access log's buffer
// (config.accessLogBufferBytes). Any time; lines already buffered keep the old format.
void configureLog(const Config& config);

// An event, written at once: first whatever access lines are buffered (so that the log
// keeps the order in which things happened), then this line. Blocks while standard error
// takes it.
void logAt(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An event whose caller names no level: a warning.
void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One answered request (level info): who sent it, the method and the path without its
// query, the status, the receipt ("" for none), the time it took; streamed for a reply
// sent in pieces.
struct AccessLine {
    std::string_view sender, method, path;
    int status = 0;
    std::string_view receipt;
    double ms = 0;
    bool streamed = false;
};

// Appends the request's line to the access log's buffer, which is written by one write
// when it is full, by flushLog(), before any event line, by a LogFlusher every few
// milliseconds, and at exit. Does not block on standard error unless the buffer is full.
void logAccess(const AccessLine& line);

// Writes what the access log holds, in one write. Blocks while standard error takes it.
void flushLog();

// While it lives, a thread writes the access log's buffer every flushMs (config's
// accessLogFlushMs); its end writes what is left.
class LogFlusher {
public:
    explicit LogFlusher(int flushMs);
    ~LogFlusher();
    LogFlusher(const LogFlusher&) = delete;
    LogFlusher& operator=(const LogFlusher&) = delete;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace receiver
