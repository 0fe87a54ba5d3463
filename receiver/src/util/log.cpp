// The log on standard error: event lines written at once, request lines gathered in a
// buffer and written by one write; text or JSON; journald's level prefix off a terminal.
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

// What was buffered and is being written, in order: writeMu is held from taking the buffer
// to the end of its write, so that lines reach standard error in the order they were made.
struct Sink {
    std::atomic<bool> json{false};
    std::atomic<int> prefixed{-1};   // journald's prefix: -1 not yet decided, 0 no, 1 yes
    std::atomic<std::size_t> limit{64 * 1024};
    std::mutex bufferMu;
    std::string buffer;    // request lines not yet written
    std::mutex writeMu;
    std::string writing;   // the lines of one write

    ~Sink() { flush({}); }

    bool prefix() {
        int p = prefixed.load(std::memory_order_relaxed);
        if (p < 0) {
            p = isatty(STDERR_FILENO) ? 0 : 1;
            prefixed.store(p, std::memory_order_relaxed);
        }
        return p == 1;
    }

    // Writes the buffered lines, then line, by one write.
    void flush(std::string_view line) {
        std::lock_guard<std::mutex> w(writeMu);
        {
            std::lock_guard<std::mutex> b(bufferMu);
            writing.swap(buffer);
        }
        writing.append(line);
        const char* p = writing.data();
        std::size_t left = writing.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;   // standard error gone: the lines are dropped
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        writing.clear();
    }
};

Sink& sink() {
    static Sink s;
    return s;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warning: return "warning";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
    }
    return "info";
}

// "<N>" when lines carry journald's prefix, then the time ("time" of a JSON object).
void begin(std::string& out, Sink& s, Level level) {
    if (s.prefix()) {
        out += '<';
        out += static_cast<char>('0' + static_cast<int>(level));
        out += '>';
    }
    char stamp[kIsoTimeBytes];
    isoTimeInto(nowMs(), stamp);
    if (s.json.load(std::memory_order_relaxed)) {
        out += "{\"time\":\"";
        out += stamp;
        out += "\",\"level\":\"";
        out += levelName(level);
        out += '"';
    } else {
        out += stamp;
    }
}

// A JSON text of any bytes: what is not UTF-8 is replaced.
void appendJsonText(std::string& out, std::string_view s) {
    bool plain = true;
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' || c == '\\')
            plain = false;
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void vlog(Level level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    Sink& s = sink();
    std::string line;
    line.reserve(96 + sizeof text);
    begin(line, s, level);
    if (s.json.load(std::memory_order_relaxed)) {
        line += ",\"event\":";
        appendJsonText(line, text);
        line += '}';
    } else {
        line += ' ';
        line += text;
    }
    line += '\n';
    s.flush(line);
}

}  // namespace

void configureLog(const Config& config) {
    Sink& s = sink();
    s.json = config.logFormat == "json";
    s.limit = config.accessLogBufferBytes;
}

void logAt(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

#define RECEIVER_LOG_AT(name, level)          \
    void name(const char* format, ...) {      \
        va_list args;                         \
        va_start(args, format);               \
        vlog(level, format, args);            \
        va_end(args);                         \
    }
RECEIVER_LOG_AT(logError, Level::Error)
RECEIVER_LOG_AT(logWarning, Level::Warning)
RECEIVER_LOG_AT(logInfo, Level::Info)
RECEIVER_LOG_AT(logDebug, Level::Debug)
RECEIVER_LOG_AT(logEvent, Level::Warning)
#undef RECEIVER_LOG_AT

void logAccess(const AccessLine& a) {
    Sink& s = sink();
    thread_local std::string line;
    line.clear();
    begin(line, s, Level::Info);
    char number[48];
    const auto orDash = [](std::string_view v) { return v.empty() ? std::string_view("-") : v; };
    if (s.json.load(std::memory_order_relaxed)) {
        line += ",\"event\":\"request\",\"sender\":";
        appendJsonText(line, a.sender);
        line += ",\"method\":";
        appendJsonText(line, a.method);
        line += ",\"path\":";
        appendJsonText(line, a.path);
        std::snprintf(number, sizeof number, ",\"status\":%d,\"receipt\":", a.status);
        line += number;
        if (a.receipt.empty()) line += "null";
        else appendJsonText(line, a.receipt);
        std::snprintf(number, sizeof number, ",\"ms\":%.1f", a.ms);
        line += number;
        if (a.streamed) line += ",\"streamed\":true";
        line += '}';
    } else {
        line += ' ';
        line += orDash(a.sender);
        line += ' ';
        line += orDash(a.method);
        line += ' ';
        line += orDash(a.path);
        std::snprintf(number, sizeof number, " %d ", a.status);
        line += number;
        line += orDash(a.receipt);
        std::snprintf(number, sizeof number, " %.1fms", a.ms);
        line += number;
        if (a.streamed) line += " (streamed)";
    }
    line += '\n';
    bool full;
    {
        std::lock_guard<std::mutex> b(s.bufferMu);
        s.buffer += line;
        full = s.buffer.size() >= s.limit.load(std::memory_order_relaxed);
    }
    if (full) s.flush({});
}

void flushLog() { sink().flush({}); }

struct LogFlusher::Thread {
    std::mutex mu;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

LogFlusher::LogFlusher(int flushMs) : thread_(std::make_unique<Thread>()) {
    sink();   // made before the thread, so that it outlives it
    const auto every = std::chrono::milliseconds(flushMs > 0 ? flushMs : 1);
    thread_->thread = std::thread([t = thread_.get(), every] {
        nameThisThread("log");
        std::unique_lock<std::mutex> lock(t->mu);
        while (!t->stop) {
            t->wake.wait_for(lock, every, [t] { return t->stop; });
            lock.unlock();
            flushLog();
            lock.lock();
        }
    });
}

LogFlusher::~LogFlusher() {
    {
        std::lock_guard<std::mutex> lock(thread_->mu);
        thread_->stop = true;
    }
    thread_->wake.notify_one();
    thread_->thread.join();
    flushLog();
}

}  // namespace receiver
