// Argon2id password hashes and the desk's random secrets.
#include <gtest/gtest.h>

#include <string>

#include "desk/passwords.h"

using namespace receiver;

TEST(Passwords, Argon2idHashesAndSecrets) {
    const std::string h = hashPassword("pässwörd", 2, 8u * 1024 * 1024);
    EXPECT_EQ(h.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(passwordMatches(h, "pässwörd"));
    EXPECT_FALSE(passwordMatches(h, "password"));
    EXPECT_FALSE(passwordMatches("not a hash", "x"));
    // Each hash has its own random salt, so equal passwords give different hashes and two hashes
    // cannot be compared directly; passwordMatches has to do it.
    EXPECT_NE(hashPassword("same", 2, 8u * 1024 * 1024), hashPassword("same", 2, 8u * 1024 * 1024)) << "salted";
    const std::string a = newSecret(), b = newSecret();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(sameSecret(a, a));
    EXPECT_FALSE(sameSecret(a, b));
    // Two empty secrets count as different, so an absent secret does not match another absent one.
    EXPECT_FALSE(sameSecret("", ""));
    EXPECT_FALSE(sameSecret(a, a.substr(1)));
}
