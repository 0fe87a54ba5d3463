// Profile (ini) files, read only. Text is UTF-16; `section`, `key` and `path` must not be
// null. Both calls block only for the file read.
//
// profileReadString: the value of `key` in `section` of the file `path`: `defaultText` (null: the empty text) when the file, the
// section or the key is missing; the empty text for a key present with an empty value; a
// longer value is cut to capacity - 1 units. Always terminated when capacity is above 0;
// returns the units written without the terminator.
// profileReadInt: the same value as a signed 32-bit integer: `defaultValue` when the
// file or the key is missing or the value is empty; otherwise optional white space and
// sign, then the leading digits, decimal or after a base prefix 0x, 0o or 0b (wrapping
// at 32 bits), 0 when the value does not begin with a number.
//
// File rules (the POSIX backend keeps the Windows ones): section and key names match
// without regard to ASCII case; only the first section of a name is searched and the
// first occurrence of a key in it wins; names and values are trimmed of white space and
// one pair of matching surrounding quotes (" or ') is removed from a value; lines that
// start with ';' are comments; a NUL is an ordinary unit of its line. The POSIX backend
// reads the whole file (up to 256 MiB) as UTF-16 after a UTF-16 byte-order mark,
// otherwise as UTF-8 (with or without its mark).
#pragma once
#include <stdint.h>

int profileReadString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                      char16_t* out, int capacity, const char16_t* path);
int32_t profileReadInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
                       const char16_t* path);
