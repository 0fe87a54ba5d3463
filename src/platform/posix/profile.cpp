#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/text.h"

namespace {

// The first read's storage; it doubles while the file goes on. A file far too large to
// be a settings file (past 256 MiB) is taken as unreadable rather than fill the memory.
const size_t kFirstReadBytes = 65536;
const size_t kMaxFileBytes = (size_t)256 << 20;
const size_t kMaxPathBytes = 4096;

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' ||
           c == 0x1A;
}

char16_t foldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? (char16_t)(c + 32) : c; }

// A name of `length` units against a terminated one, without regard to ASCII case.
bool sameName(const char16_t* name, size_t length, const char16_t* wanted) {
    for (size_t i = 0; i < length; i++) {
        if (wanted[i] == 0 || foldCase(name[i]) != foldCase(wanted[i])) return false;
    }
    return wanted[length] == 0;
}

void trim(const char16_t** start, const char16_t** end) {
    while (*start < *end && isBlank(**start)) (*start)++;
    while (*end > *start && isBlank((*end)[-1])) (*end)--;
}

// The file's text as UTF-16: after a UTF-16 byte-order mark in that encoding, otherwise
// as UTF-8 (with or without its mark). The whole file is read, as Windows does; a NUL
// unit is kept as an ordinary unit of its line. Held in heap storage that the caller
// releases with free (also when the result is false).
struct ProfileText {
    char16_t* units;
    size_t length;
};

// Reads the whole file into `bytes` (heap, one spare byte at the end). False when the
// file cannot be read or the storage cannot be had.
bool readWholeFile(const char16_t* path, unsigned char** bytes, size_t* count) {
    *bytes = nullptr;
    *count = 0;
    char name[kMaxPathBytes];
    if (utf16ToUtf8(path, name, sizeof name) == 0 || name[0] == 0) return false;
    // Not waiting for a writer should the name be a FIFO.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    size_t capacity = 0;
    bool ok = true;
    for (;;) {
        if (*count + 1 >= capacity) {
            size_t grown = capacity == 0 ? kFirstReadBytes : capacity * 2;
            void* storage = grown > kMaxFileBytes ? nullptr : realloc(*bytes, grown);
            if (storage == nullptr) {
                ok = false;
                break;
            }
            *bytes = (unsigned char*)storage;
            capacity = grown;
        }
        ssize_t n = read(fd, *bytes + *count, capacity - 1 - *count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;  // a folder, for one
        if (n <= 0) break;
        *count += (size_t)n;
    }
    close(fd);
    return ok;
}

bool loadProfileText(const char16_t* path, ProfileText* text) {
    text->units = nullptr;
    text->length = 0;
    unsigned char* bytes = nullptr;
    size_t count = 0;
    bool ok = readWholeFile(path, &bytes, &count);
    // Every byte gives at most one unit, and one more for the terminator.
    if (ok) {
        text->units = (char16_t*)malloc((count + 1) * sizeof(char16_t));
        ok = text->units != nullptr;
    }
    if (!ok) {
        free(bytes);
        return false;
    }

    size_t units = 0;
    if (count >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        bool little = bytes[0] == 0xFF;
        for (size_t i = 2; i + 1 < count; i += 2) {
            text->units[units++] = little ? (char16_t)(bytes[i] | (bytes[i + 1] << 8))
                                          : (char16_t)((bytes[i] << 8) | bytes[i + 1]);
        }
    } else {
        size_t at = 0;
        if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
        bytes[count] = 0;
        // The conversion stops at a NUL and writes it as a unit: converted piece by
        // piece, each NUL stays in the text. The last piece's terminator is the end.
        while (at <= count) {
            int n = utf8ToUtf16((const char*)bytes + at, text->units + units, count + 1 - units);
            if (n <= 0) break;  // cannot happen: every byte gives at most one unit
            units += (size_t)n;
            at += strlen((const char*)bytes + at) + 1;
        }
        if (units > 0) units--;  // the final terminator
    }
    text->units[units] = 0;
    text->length = units;
    free(bytes);
    return true;
}

// Finds the value of `key` in the first section named `section`. False when the key is
// missing, or present without '='.
bool findValue(const ProfileText* text, const char16_t* section, const char16_t* key,
               const char16_t** value, size_t* length) {
    bool inSection = false;
    bool sectionSeen = false;
    const char16_t* p = text->units;
    const char16_t* last = text->units + text->length;
    while (p < last) {
        const char16_t* start = p;
        while (p < last && *p != u'\n' && *p != u'\r') p++;
        const char16_t* end = p;
        if (p < last) p++;
        trim(&start, &end);
        if (start == end || *start == u';') continue;
        if (*start == u'[') {
            const char16_t* close = start + 1;
            while (close < end && *close != u']') close++;
            if (close == end) continue;  // not a section header
            if (sectionSeen) return false;
            const char16_t* nameStart = start + 1;  // "[ Settings ]" names "Settings"
            const char16_t* nameEnd = close;
            trim(&nameStart, &nameEnd);
            inSection = sameName(nameStart, (size_t)(nameEnd - nameStart), section);
            sectionSeen = inSection;
            continue;
        }
        if (!inSection) continue;
        const char16_t* equals = start;
        while (equals < end && *equals != u'=') equals++;
        const char16_t* nameEnd = equals;
        const char16_t* nameStart = start;
        trim(&nameStart, &nameEnd);
        if (!sameName(nameStart, (size_t)(nameEnd - nameStart), key)) continue;
        if (equals == end) return false;  // the key without a value: the default
        const char16_t* valueStart = equals + 1;
        const char16_t* valueEnd = end;
        trim(&valueStart, &valueEnd);
        if (valueEnd - valueStart >= 2 && (*valueStart == u'"' || *valueStart == u'\'') &&
            valueEnd[-1] == *valueStart) {
            valueStart++;
            valueEnd--;
        }
        *value = valueStart;
        *length = (size_t)(valueEnd - valueStart);
        return true;
    }
    return false;
}

bool lookUp(const char16_t* section, const char16_t* key, const char16_t* path,
            ProfileText* text, const char16_t** value, size_t* length) {
    return loadProfileText(path, text) && findValue(text, section, key, value, length);
}

// The digit's value in bases up to 36, or 36 for a unit that is no digit.
int digitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 36;
}

}  // namespace

int profileReadString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                      char16_t* out, int capacity, const char16_t* path) {
    if (capacity <= 0) return 0;
    ProfileText text;
    const char16_t* value = nullptr;
    size_t length = 0;
    if (!lookUp(section, key, path, &text, &value, &length)) {
        free(text.units);
        copyText16(out, (size_t)capacity, defaultText != nullptr ? defaultText : u"");
        return (int)textLength16(out);
    }
    if (length > (size_t)capacity - 1) length = (size_t)capacity - 1;
    for (size_t i = 0; i < length; i++) out[i] = value[i];
    out[length] = 0;
    free(text.units);
    return (int)length;
}

// As GetPrivateProfileIntW, which reads the value with RtlUnicodeStringToInteger in base
// 0: units up to the blank skipped, one sign, then "0x", "0o" or "0b" (lower case only)
// for bases 16, 8 and 2, else decimal; the digits of the base (letters in either case)
// up to the first unit that is none; the total wraps at 32 bits.
int32_t profileReadInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
                       const char16_t* path) {
    ProfileText text;
    const char16_t* value = nullptr;
    size_t length = 0;
    if (!lookUp(section, key, path, &text, &value, &length) || length == 0) {
        free(text.units);
        return defaultValue;
    }
    const char16_t* end = value + length;
    // The system's value ends at its first NUL.
    for (const char16_t* p = value; p < end; p++) {
        if (*p == 0) {
            end = p;
            break;
        }
    }
    while (value < end && *value <= u' ') value++;
    bool negative = false;
    if (value < end && (*value == u'+' || *value == u'-')) {
        negative = *value == u'-';
        value++;
    }
    uint32_t base = 10;
    if (end - value >= 2 && value[0] == u'0') {
        if (value[1] == u'x') base = 16;
        if (value[1] == u'o') base = 8;
        if (value[1] == u'b') base = 2;
        if (base != 10) value += 2;
    }
    uint32_t total = 0;
    for (; value < end && (uint32_t)digitValue(*value) < base; value++) {
        total = total * base + (uint32_t)digitValue(*value);
    }
    free(text.units);
    return (int32_t)(negative ? 0u - total : total);
}
