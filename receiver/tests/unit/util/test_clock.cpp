// Times as the API and the command line read and write them: dates, offsets, milliseconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "util/clock.h"

using namespace receiver;

TEST(Clock, TimesReadAndWritten) {
    std::int64_t ms = 0;
    ASSERT_TRUE(parseTime("2026-12-24", ms));
    EXPECT_EQ(ms, 1798070400000LL);
    ASSERT_TRUE(parseTime("2026-12-24T08:00:00+08:00", ms));
    EXPECT_EQ(ms, 1798070400000LL);
    ASSERT_TRUE(parseTime("2026-12-24T00:00:00.250Z", ms));
    EXPECT_EQ(ms, 1798070400250LL);
    // Plain digits are taken as milliseconds since the epoch, so stored values can be passed back
    // as they are.
    ASSERT_TRUE(parseTime("1798070400000", ms));
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-24T25:00:00Z", "2026-12-24X"})
        EXPECT_FALSE(parseTime(bad, ms)) << bad;
    EXPECT_EQ(isoTime(1798070400250LL), "2026-12-24T00:00:00.250Z");
}

// Times that name nothing real are refused, not wrapped round or thrown on.
TEST(Clock, TimesThatAreNoneAreRefused) {
    // An ms without a value means that the text must be refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // 08:00:30Z adds 28830 seconds to midnight, giving 1798099230000. A fraction of .25 is 250 ms,
    // not 25. 29 February is accepted in the leap year 2024 and refused in 2026, and hour 24 and
    // second 60 are refused as well.
    for (Case c : {Case{"2026-12-24", 1798070400000}, Case{"2026-12-24T08:00:30Z", 1798099230000},
                   Case{"2026-12-24T08:00:30.25+08:00", 1798070430250}, Case{"2024-02-29", 1709164800000},
                   Case{"1798070400000", 1798070400000}, Case{"2026-02-31", std::nullopt},
                   Case{"2026-02-29", std::nullopt}, Case{"2026-04-31", std::nullopt}, Case{"2026-12-24T24:00:00Z", std::nullopt},
                   Case{"2026-12-24T08:60:00Z", std::nullopt}, Case{"2026-12-24T08:00:60Z", std::nullopt},
                   Case{"2026-+1-01", std::nullopt}, Case{"2026-12-24T08:00:00+ab:cd", std::nullopt},
                   Case{"2026-12-24T08:00:00.Z", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
        std::int64_t ms = 0;
        const bool ok = parseTime(c.text, ms);
        // Comparing optionals checks the verdict and the value in one step; after a refusal ms is
        // left out of the comparison.
        EXPECT_EQ(ok ? std::optional<std::int64_t>(ms) : std::nullopt, c.ms) << c.text;
    }
}
