// The growable UTF-8 buffer in which the report is written. The all-zero value is an
// empty buffer. Appends never fail to their caller: a piece that cannot get storage is
// left out. Capacities run 4096, 8192, 16384, ...
#pragma once
#include <stdint.h>

#include "common/text.h"  // PRINTF_FORMAT

struct JsonBuffer {
    char* data;
    uint32_t length;
    uint32_t capacity;
};

void jsonAppend(JsonBuffer* buffer, const void* bytes, uint32_t count);
// Formats into a 512-byte scratch; a piece of 512 bytes or more is dropped whole.
void jsonAppendFormat(JsonBuffer* buffer, const char* format, ...) PRINTF_FORMAT(2, 3);
// Quote, escaped bytes (quote, backslash, bytes below 0x20 as \u00xx), quote.
void jsonAppendString(JsonBuffer* buffer, const char* text);
void jsonRelease(JsonBuffer* buffer);
