// Receipt numbers: their form, their spread, and the typed forms read back.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "intake/receipts.h"

using namespace receiver;

TEST(Receipts, AreShortReadableAndDistinct) {
    const std::regex form("VO-[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}");
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        std::string r = newReceipt();
        ASSERT_TRUE(std::regex_match(r, form)) << r;
        ASSERT_LE(r.size(), 31u);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 20000u);
}

TEST(Receipts, TypedFormsAreNormalized) {
    const std::pair<const char*, const char*> cases[] = {
        {"VO-7K3QZ-M1X9D", "VO-7K3QZ-M1X9D"}, {"vo-7k3qz-m1x9d", "VO-7K3QZ-M1X9D"},
        {" 7K3QZ M1X9D ", "VO-7K3QZ-M1X9D"},   {"7k3qzm1x9d", "VO-7K3QZ-M1X9D"},
        {"VO-7K3QZ-MIX9D", "VO-7K3QZ-M1X9D"},  {"VO-OK3QZ-M1X9D", "VO-0K3QZ-M1X9D"},
        {"VO-7K3QZ-M1X9", ""},                 {"VO-7K3QZ-M1X9DD", ""},
        {"VO-7K3QZ-M1X9U", ""},                {"", ""},
        {"../../etc/passwd", ""},
    };
    for (auto& [typed, want] : cases) EXPECT_EQ(normalizeReceipt(typed), want) << typed;
}
