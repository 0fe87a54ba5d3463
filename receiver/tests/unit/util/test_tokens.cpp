// Administrators' tokens: made at random, kept as their SHA-256, read from the Authorization header.
#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/tokens.h"

using namespace receiver;

TEST(Tokens, MatchOnlyTheirOwnHash) {
    const std::string a = newToken(), b = newToken();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 47u);
    // The matching hash comes second, so the search has to go beyond the first entry.
    const std::vector<std::string> known = {sha256Hex("other"), sha256Hex(a)};
    EXPECT_TRUE(tokenMatches(a, known));
    EXPECT_FALSE(tokenMatches(b, known));
    // An absent bearer token is read as the empty string, which must not match even when its hash
    // is listed.
    EXPECT_FALSE(tokenMatches("", {sha256Hex("")}));
    EXPECT_FALSE(tokenMatches(sha256Hex(a), known)) << "the stored hash is not itself a token";
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, BearerHeaderForms) {
    // The scheme ignores case and extra spaces are dropped; whatever carries no bearer token
    // yields the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Bearer   abc  ", "abc"},
        {"Basic abc", ""},     {"Bearer", ""},         {"", ""},
    };
    for (auto& [header, want] : cases) EXPECT_EQ(bearerToken(header), want) << header;
}
