// Small text helpers shared by the whole program.
//
// UTF-16 text is char16_t on every build (wchar_t is 32-bit on Linux), so a width in
// UTF-16 units means the same everywhere. Every copy and every format into a fixed
// buffer cuts what does not fit and always terminates (when the capacity is above 0).
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// The number of elements of an array: the width of a fixed buffer taken from the buffer
// itself. A pointer does not compile.
template <typename T, size_t N>
constexpr size_t countof(const T (&)[N]) {
    return N;
}

// Length in units / bytes up to the terminator.
size_t textLength16(const char16_t* text);

// Truncating copies: at most capacity - 1 units / bytes, always terminated.
void copyText16(char16_t* out, size_t capacity, const char16_t* text);
void copyText8(char* out, size_t capacity, const char* text);

// Lets the compiler check the arguments of a narrow printf-style function against its
// format: `formatAt` is the format's parameter number, `argumentsAt` that of the first
// argument (0 for a va_list). Both builds use GCC and C99's conversions.
#define PRINTF_FORMAT(formatAt, argumentsAt) __attribute__((format(gnu_printf, formatAt, argumentsAt)))

// Truncating narrow format (C99 vsnprintf, "C" locale, correct rounding).
// Returns vsnprintf's result: the length the whole text needs, or negative on error.
int formatText8(char* out, size_t capacity, const char* format, ...) PRINTF_FORMAT(3, 4);
int formatText8V(char* out, size_t capacity, const char* format, va_list args) PRINTF_FORMAT(3, 0);

// Truncating UTF-16 format. The conversions are printf's; "%s" takes a UTF-16 string
// (const char16_t*), and its width and precision count UTF-16 units. Numbers are
// formatted by the narrow formatter above, so both builds print the same digits.
// Returns the number of units written, or -1 when the text was cut.
int formatText16(char16_t* out, size_t capacity, const char16_t* format, ...);
int formatText16V(char16_t* out, size_t capacity, const char16_t* format, va_list args);

// UTF-16 to UTF-8 of a terminated text, terminator included. Returns the bytes written
// with the terminator, or 0 when the result does not fit (out is then the empty text).
// An unpaired surrogate becomes U+FFFD.
int utf16ToUtf8(const char16_t* text, char* out, size_t capacity);

// UTF-8 to UTF-16 of a terminated text, terminator included. Returns the units written
// with the terminator, or 0 when the result does not fit (out is then the empty text).
// Invalid or overlong sequences and encoded surrogates become U+FFFD.
int utf8ToUtf16(const char* text, char16_t* out, size_t capacity);

// Makes a text that came from outside the program (settings, a server's reply) safe to
// print: C0 controls, DEL, C1 controls and the direction-changing format characters
// (U+202A..U+202E, U+2066..U+2069) become U+FFFD, so the text can neither move the
// cursor, start a terminal sequence nor turn the rest of its line around. In place.
void makePrintable16(char16_t* text);
