// Hashes and randomness: SHA-256 (OpenSSL) and the system's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace receiver {

// The bytes as lower-case hex digits, two per byte.
std::string hexOf(std::string_view bytes);

// SHA-256 of the bytes, as 64 lower-case hex digits: a token's stored form, and the key of a
// retried body.
std::string sha256Hex(std::string_view bytes);

// Fills the buffer from getrandom(); blocks only until the system's source is seeded (at
// boot); throws std::system_error when the source fails.
void randomBytes(void* out, std::size_t size);

}  // namespace receiver
