/*
 * Makes random bearer tokens, takes a presented one out of its header value and checks it against
 * stored hashes. An absent or malformed header yields an empty view, which the matching then
 * refuses, so the two steps chain without a separate check.
 */
#include "util/tokens.h"

#include <openssl/crypto.h>

#include "util/crypto.h"

namespace receiver {

std::string newToken() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[43];
    randomBytes(bytes, sizeof bytes);
    std::string out = "cvr_";
    // The alphabet has 64 characters, so the low six bits pick each one evenly: byte 200 gives
    // index 8, 'I'.
    for (unsigned char b : bytes) out += kAlphabet[b & 63];
    return out;
}

bool tokenMatches(std::string_view token, const std::vector<std::string>& knownHashes) {
    if (token.empty()) return false;
    const std::string hash = sha256Hex(token);
    bool found = false;
    for (const std::string& known : knownHashes) {
        // The sizes must agree first, because the comparison reads hash.size() bytes from both.
        if (known.size() == hash.size() && CRYPTO_memcmp(known.data(), hash.data(), hash.size()) == 0)
            found = true;
    }
    return found;
}

// The result points into the caller's buffer and must not outlive it.
std::string_view bearerToken(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    if (authorization.size() <= kScheme.size()) return {};
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char want = kScheme[i];
        if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
        if (c != want) return {};
    }
    std::string_view rest = authorization.substr(kScheme.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    return rest;
}

}  // namespace receiver
