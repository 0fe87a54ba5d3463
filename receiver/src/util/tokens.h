// Administrators' tokens: shown once when made, kept only as their SHA-256.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace receiver {

std::string newToken();                          // "cvr_" and 43 base64url characters

// True when the token's hash is one of the known hashes; every hash is compared in full,
// in constant time.
bool tokenMatches(std::string_view token, const std::vector<std::string>& knownHashes);

// The token from an "Authorization: Bearer ..." value, empty when there is none.
std::string_view bearerToken(std::string_view authorization);

}  // namespace receiver
