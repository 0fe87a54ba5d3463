/*
 * Builds JSON text piece by piece in a growing byte buffer. The formatting and quoting appends
 * both end in jsonAppend, the one place where new storage is taken over, and the caller releases
 * the buffer once the text is no longer needed.
 */
#include "report/json_buffer.h"

#include <stdarg.h>
#include <string.h>

#include "common/memory.h"
#include "common/text.h"

namespace {
const uint32_t kFirstCapacity = 4096;
const size_t kScratchBytes = 512;
}  // namespace

void jsonAppend(JsonBuffer* buffer, const void* bytes, uint32_t count) {
    // The storage returned may differ from the old one, so a pointer into data must not be kept
    // across an append.
    void* storage = appendGrowable(buffer->data, &buffer->length, &buffer->capacity,
                                   kFirstCapacity, bytes, count);
    if (storage != nullptr) buffer->data = (char*)storage;  // else the piece is left out
}

void jsonAppendFormat(JsonBuffer* buffer, const char* format, ...) {
    char scratch[kScratchBytes];
    va_list args;
    va_start(args, format);
    int written = formatText8V(scratch, sizeof scratch, format, args);
    va_end(args);
    // A piece that did not fit whole is dropped whole, never cut.
    if (written > 0 && (size_t)written < sizeof scratch) {
        jsonAppend(buffer, scratch, (uint32_t)written);
    }
}

void jsonAppendString(JsonBuffer* buffer, const char* text) {
    jsonAppend(buffer, "\"", 1);
    // Read as unsigned, so UTF-8 bytes from 0x80 up pass through unchanged instead of comparing as
    // below 0x20.
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++) {
        if (*p == '"') {
            jsonAppend(buffer, "\\\"", 2);
        } else if (*p == '\\') {
            jsonAppend(buffer, "\\\\", 2);
        } else if (*p < 0x20) {
            jsonAppendFormat(buffer, "\\u%04x", (unsigned int)*p);
        } else {
            jsonAppend(buffer, p, 1);
        }
    }
    jsonAppend(buffer, "\"", 1);
}

void jsonRelease(JsonBuffer* buffer) {
    releaseBytes(buffer->data);
    // Back to the empty state, so later appends start afresh.
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
}
