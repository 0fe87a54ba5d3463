/*
 * Copies, formats and converts text into buffers of fixed capacity. The UTF-16 formatter walks its
 * format once, writes text itself through a bounded writer, and hands each number to the narrow
 * formatter as a rebuilt conversion. The two converters decode one code point at a time and
 * replace what is malformed. Copies and formats cut what does not fit, while the converters give
 * up and leave an empty text.
 */
#include "common/text.h"

#include <stdio.h>
#include <string.h>

size_t textLength16(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) n++;
    return n;
}

void copyText16(char16_t* out, size_t capacity, const char16_t* text) {
    if (capacity == 0) return;
    size_t i = 0;
    // Testing i + 1 keeps one unit back for the terminator; a capacity of 4 takes at most three
    // units.
    for (; i + 1 < capacity && text[i] != 0; i++) out[i] = text[i];
    out[i] = 0;
}

void copyText8(char* out, size_t capacity, const char* text) {
    if (capacity == 0) return;
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++) out[i] = text[i];
    out[i] = 0;
}

int formatText8V(char* out, size_t capacity, const char* format, va_list args) {
    if (capacity == 0) return -1;
    int n = vsnprintf(out, capacity, format, args);
    if (n < 0) out[0] = 0;
    // After a cut the last byte is 0 already; writing it again guarantees an end to the text
    // whatever vsnprintf left behind.
    out[capacity - 1] = 0;
    return n;
}

int formatText8(char* out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatText8V(out, capacity, format, args);
    va_end(args);
    return n;
}

namespace {

// Output state of one formatting call. length stays below capacity, so the final terminator has a
// place, and cut remembers that at least one unit was dropped.
struct Writer16 {
    char16_t* out;
    size_t capacity;
    size_t length;
    bool cut;
};

void put16(Writer16* w, char16_t unit) {
    // With capacity 4 and length 3 the unit is dropped, because the last place belongs to the
    // terminator.
    if (w->length + 1 < w->capacity) {
        w->out[w->length++] = unit;
    } else {
        w->cut = true;
    }
}

bool isFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

int formatText16V(char16_t* out, size_t capacity, const char16_t* format, va_list args) {
    if (capacity == 0) return -1;
    Writer16 w = {out, capacity, 0, false};
    const char16_t* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            put16(&w, *p++);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            put16(&w, u'%');
            p++;
            continue;
        }
        // Parse one conversion: flags, width, precision, length, conversion letter.
        bool leftAlign = false;
        bool negativeStar = false;
        char conversion[48];
        size_t s = 0;
        conversion[s++] = '%';
        while (isFlag(*p)) {
            if (*p == u'-') leftAlign = true;
            // At most seven flags are kept, which leaves room in the array for width, precision
            // and letter; further ones are still skipped in the format.
            if (s < 8) conversion[s++] = (char)*p;
            p++;
        }
        int width = -1;
        if (*p == u'*') {
            width = va_arg(args, int);
            // As in printf, a negative width argument means left alignment in a field of its
            // absolute value.
            if (width < 0) { leftAlign = negativeStar = true; width = -width; }
            p++;
        } else if (isDigit(*p)) {
            width = 0;
            while (isDigit(*p)) width = width * 10 + (*p++ - u'0');
        }
        int precision = -1;
        if (*p == u'.') {
            p++;
            precision = 0;
            if (*p == u'*') {
                // A negative argument counts as no precision, since the uses below test for 0 or
                // more.
                precision = va_arg(args, int);
                p++;
            } else {
                while (isDigit(*p)) precision = precision * 10 + (*p++ - u'0');
            }
        }
        int longs = 0;
        bool shortArg = false;
        while (*p == u'l' || *p == u'h') {
            if (*p == u'l') longs++; else shortArg = true;
            p++;
        }
        char16_t letter = *p;
        if (letter == 0) {
            // A lone '%' at the end: print it as it stands.
            for (const char16_t* q = start; q < p; q++) put16(&w, *q);
            break;
        }
        p++;
        if (letter == u's') {
            const char16_t* text = va_arg(args, const char16_t*);
            if (text == nullptr) text = u"(null)";
            size_t len = textLength16(text);
            if (precision >= 0 && (size_t)precision < len) len = (size_t)precision;
            // For "%-6.2s" and "abc", len is cut to 2 and pad is 4, so "ab" is followed by four
            // spaces.
            size_t pad = (width > 0 && (size_t)width > len) ? (size_t)width - len : 0;
            if (!leftAlign) for (size_t i = 0; i < pad; i++) put16(&w, u' ');
            for (size_t i = 0; i < len; i++) put16(&w, text[i]);
            if (leftAlign) for (size_t i = 0; i < pad; i++) put16(&w, u' ');
            continue;
        }
        if (letter == u'c') {
            // A char16_t passed through "..." arrives promoted to int and must be read as one.
            char16_t c = (char16_t)va_arg(args, int);
            size_t pad = width > 1 ? (size_t)width - 1 : 0;
            if (!leftAlign) for (size_t i = 0; i < pad; i++) put16(&w, u' ');
            put16(&w, c);
            if (leftAlign) for (size_t i = 0; i < pad; i++) put16(&w, u' ');
            continue;
        }
        // Numbers: rebuild the narrow conversion and let the narrow formatter do it (a
        // width or precision is kept below the size of the digits buffer).
        if (width > 300) width = 300;
        if (precision > 300) precision = 300;
        // The minus came with the argument, not the format, so it is added here: "%*d" with -5 is
        // rebuilt as "%-5d".
        if (negativeStar && s < 8) conversion[s++] = '-';
        if (width >= 0) s += (size_t)snprintf(conversion + s, sizeof conversion - s, "%d", width);
        if (precision >= 0) s += (size_t)snprintf(conversion + s, sizeof conversion - s, ".%d", precision);
        char digits[400];
        digits[0] = 0;
        switch (letter) {
        case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': {
            // The length put into the conversion must name the same type that va_arg reads below,
            // or this argument and those after it are misread. long is 64 bits on Linux but 32 on
            // Windows, so it cannot stand in for either neighbour.
            const char* length = longs >= 2 ? "ll" : (longs == 1 ? "l" : "");
            snprintf(conversion + s, sizeof conversion - s, "%s%c", length, (char)letter);
            bool isSigned = letter == u'd' || letter == u'i';
            if (longs >= 2) {
                if (isSigned) snprintf(digits, sizeof digits, conversion, va_arg(args, long long));
                else snprintf(digits, sizeof digits, conversion, va_arg(args, unsigned long long));
            } else if (longs == 1) {
                if (isSigned) snprintf(digits, sizeof digits, conversion, va_arg(args, long));
                else snprintf(digits, sizeof digits, conversion, va_arg(args, unsigned long));
            } else {
                (void)shortArg;  // short arguments arrive promoted to int
                if (isSigned) snprintf(digits, sizeof digits, conversion, va_arg(args, int));
                else snprintf(digits, sizeof digits, conversion, va_arg(args, unsigned int));
            }
            break;
        }
        case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': {
            snprintf(conversion + s, sizeof conversion - s, "%c", (char)letter);
            snprintf(digits, sizeof digits, conversion, va_arg(args, double));
            break;
        }
        default:
            // Unknown conversion: print it as it stands, consuming nothing.
            for (const char16_t* q = start; q < p; q++) put16(&w, *q);
            continue;
        }
        for (const char* d = digits; *d != 0; d++) put16(&w, (char16_t)(unsigned char)*d);
    }
    // put16 held this place back, so a cut text is terminated too.
    out[w.length] = 0;
    return w.cut ? -1 : (int)w.length;
}

int formatText16(char16_t* out, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatText16V(out, capacity, format, args);
    va_end(args);
    return n;
}

int utf16ToUtf8(const char16_t* text, char* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0;; i++) {
        uint32_t c = text[i];
        // Looking one unit ahead stays inside the text: a surrogate is not the terminator, so at
        // least the terminator follows.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra step skips
            // its second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        unsigned char bytes[4];
        size_t count;
        if (c < 0x80) {
            bytes[0] = (unsigned char)c;
            count = 1;
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: the upper bits go into the lead byte, the low six into the
            // continuation byte.
            bytes[0] = (unsigned char)(0xC0 | (c >> 6));
            bytes[1] = (unsigned char)(0x80 | (c & 0x3F));
            count = 2;
        } else if (c < 0x10000) {
            bytes[0] = (unsigned char)(0xE0 | (c >> 12));
            bytes[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | (c & 0x3F));
            count = 3;
        } else {
            bytes[0] = (unsigned char)(0xF0 | (c >> 18));
            bytes[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = (unsigned char)(0x80 | (c & 0x3F));
            count = 4;
        }
        // The room is checked for a whole sequence before a byte of it is written, so no character
        // is split.
        if (n + count > capacity) {
            if (capacity > 0) out[0] = 0;
            return 0;
        }
        memcpy(out + n, bytes, count);
        n += count;
        // The terminator takes the same path as other characters, so its room is checked and it is
        // counted in the result.
        if (c == 0) return (int)n;
    }
}

int utf8ToUtf16(const char* text, char16_t* out, size_t capacity) {
    const unsigned char* s = (const unsigned char*)text;
    size_t n = 0;
    size_t i = 0;
    for (;;) {
        uint32_t c = s[i];
        size_t extra = 0;
        uint32_t minimum = 0;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1; c &= 0x1F; minimum = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2; c &= 0x0F; minimum = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3; c &= 0x07; minimum = 0x10000;
        } else {
            c = 0xFFFD;  // a stray continuation byte or an invalid lead byte
            extra = 0;
            i++;
            goto emit;
        }
        i++;
        for (size_t k = 0; k < extra; k++) {
            // The terminator is no continuation byte either, so a sequence cut by the end of the
            // text stops here and is not read past. E2 followed by 41 gives U+FFFD and then "A".
            if ((s[i] & 0xC0) != 0x80) {  // cut sequence: replace, keep the next byte
                c = 0xFFFD;
                extra = 0;
                goto emit;
            }
            c = (c << 6) | (s[i] & 0x3F);
            i++;
        }
        // E0 80 80 decodes to 0, below its minimum of 0x800. Without the replacement, such an
        // overlong zero would end the text early at the test below.
        if (extra > 0 && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) c = 0xFFFD;
    emit:
        size_t units = c >= 0x10000 ? 2 : 1;
        if (n + units > capacity) {
            if (capacity > 0) out[0] = 0;
            return 0;
        }
        if (units == 2) {
            // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            out[n++] = (char16_t)(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = (char16_t)c;
        }
        if (c == 0) return (int)n;
    }
}

// One unit replaces one unit, so the length is unchanged and no capacity is needed. Tabs and line
// breaks are below 0x20 and are replaced as well.
void makePrintable16(char16_t* text) {
    for (; *text != 0; text++) {
        char16_t unit = *text;
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || (unit >= 0x202A && unit <= 0x202E) ||
            (unit >= 0x2066 && unit <= 0x2069)) {
            *text = 0xFFFD;
        }
    }
}
