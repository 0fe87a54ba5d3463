#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/text.h"

namespace {

const size_t kMaxFileBytes = 65536;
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

// Reads the first 64 KiB of the file into `text` as terminated UTF-16.
// False when the file cannot be read.
bool loadProfileText(const char16_t* path, char16_t* text, size_t capacity) {
    char name[kMaxPathBytes];
    if (utf16ToUtf8(path, name, sizeof name) == 0 || name[0] == 0) return false;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char bytes[kMaxFileBytes + 1];
    size_t count = 0;
    bool failed = false;
    while (count < kMaxFileBytes) {
        ssize_t n = read(fd, bytes + count, kMaxFileBytes - count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        count += (size_t)n;
    }
    close(fd);
    if (failed) return false;  // a folder, for one

    size_t units = 0;
    if (count >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        bool little = bytes[0] == 0xFF;
        for (size_t i = 2; i + 1 < count && units + 1 < capacity; i += 2) {
            char16_t unit = little ? (char16_t)(bytes[i] | (bytes[i + 1] << 8))
                                   : (char16_t)((bytes[i] << 8) | bytes[i + 1]);
            if (unit == 0) break;
            text[units++] = unit;
        }
        text[units] = 0;
        return true;
    }
    size_t start = 0;
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    bytes[count] = 0;
    // Every byte gives at most one unit, so a text of capacity > kMaxFileBytes always fits.
    if (utf8ToUtf16((const char*)bytes + start, text, capacity) == 0) text[0] = 0;
    return true;
}

// Finds the value of `key` in the first section named `section`. False when the key is
// missing, or present without '='.
bool findValue(const char16_t* text, const char16_t* section, const char16_t* key,
               const char16_t** value, size_t* length) {
    bool inSection = false;
    bool sectionSeen = false;
    const char16_t* p = text;
    while (*p != 0) {
        const char16_t* start = p;
        while (*p != 0 && *p != u'\n' && *p != u'\r') p++;
        const char16_t* end = p;
        if (*p != 0) p++;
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

bool lookUp(const char16_t* section, const char16_t* key, const char16_t* path, char16_t* text,
            size_t capacity, const char16_t** value, size_t* length) {
    return loadProfileText(path, text, capacity) && findValue(text, section, key, value, length);
}

}  // namespace

int profileReadString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                      char16_t* out, int capacity, const char16_t* path) {
    if (capacity <= 0) return 0;
    char16_t text[kMaxFileBytes + 1];
    const char16_t* value = nullptr;
    size_t length = 0;
    if (!lookUp(section, key, path, text, kMaxFileBytes + 1, &value, &length)) {
        copyText16(out, (size_t)capacity, defaultText != nullptr ? defaultText : u"");
        return (int)textLength16(out);
    }
    if (length > (size_t)capacity - 1) length = (size_t)capacity - 1;
    for (size_t i = 0; i < length; i++) out[i] = value[i];
    out[length] = 0;
    return (int)length;
}

int32_t profileReadInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
                       const char16_t* path) {
    char16_t text[kMaxFileBytes + 1];
    const char16_t* value = nullptr;
    size_t length = 0;
    if (!lookUp(section, key, path, text, kMaxFileBytes + 1, &value, &length) || length == 0) {
        return defaultValue;
    }
    const char16_t* end = value + length;
    while (value < end && *value <= u' ') value++;
    bool negative = false;
    if (value < end && (*value == u'+' || *value == u'-')) {
        negative = *value == u'-';
        value++;
    }
    uint32_t total = 0;
    for (; value < end && *value >= u'0' && *value <= u'9'; value++) {
        total = total * 10u + (uint32_t)(*value - u'0');
    }
    return (int32_t)(negative ? 0u - total : total);
}
