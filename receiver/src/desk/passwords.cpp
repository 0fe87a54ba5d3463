// Administrators' passwords hashed and checked with libsodium's Argon2id, and random secrets.
#include "desk/passwords.h"

#include <sodium.h>

#include <stdexcept>

#include "intake/receipts.h"
#include "util/crypto.h"

namespace receiver {
namespace {
void ready() {
    // The static is initialised once even when several threads arrive together, and later calls
    // reuse its result. sodium_init returns 1 when already started, so only a negative value is a
    // failure.
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium cannot start");
}
}  // namespace

std::string hashPassword(const std::string& password, unsigned long long ops, std::size_t memBytes) {
    ready();
    char out[crypto_pwhash_STRBYTES];
    // The encoded text carries the salt and the cost settings, so checking needs nothing else and
    // older hashes still match after ops or memBytes change.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, memBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing the password");
    return out;
}

bool passwordMatches(const std::string& encodedHash, const std::string& password) {
    ready();
    // An encoded hash fits in crypto_pwhash_STRBYTES including its terminating zero, so a longer
    // text cannot be one.
    if (encodedHash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(encodedHash.c_str(), password.data(), password.size()) == 0;
}

std::string newSecret() {
    unsigned char bytes[32];
    randomBytes(bytes, sizeof bytes);
    // The 32 bytes become 43 characters without padding, plus the terminating zero.
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    ready();
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // sodium_memcmp reads the same number of bytes from both, so unequal lengths must be turned
    // away first.
    if (a.size() != b.size() || a.empty()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace receiver
