// Administrators' passwords (Argon2id, libsodium) and the desk's random secrets.
#pragma once

#include <cstddef>
#include <string>

namespace receiver {

// Any thread. Hashing and checking block for the hash's time and memory cost; each throws
// std::runtime_error when libsodium cannot start.

// The encoded hash ("$argon2id$v=19$..."); throws std::runtime_error when out of memory.
std::string hashPassword(const std::string& password, unsigned long long ops, std::size_t memBytes);
// False for a wrong password or a malformed hash.
bool passwordMatches(const std::string& encodedHash, const std::string& password);

// 32 random bytes in base64url: session cookies and CSRF tokens.
std::string newSecret();

// Constant-time comparison of two texts (the lengths may differ); empty texts never match.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace receiver
