// The report header from the real system of the build.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <string>

#include "platform/sysinfo.h"
#include "report/report.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace {

// Runs describeWindows against the real machine, so only the form of the text and facts that can
// be read independently are checked, not a fixed string.
TEST(ReportSystem, DescriptionNamesTheRunningSystem) {
    char out[200];
    describeWindows(out, (int)sizeof out);
    std::string text = out;
    ASSERT_FALSE(text.empty());
    // name, optional service pack, "(a.b.c) " and the architecture
    EXPECT_TRUE(std::regex_match(text, std::regex("[^()]+ [^()]*\\([0-9]+\\.[0-9]+\\.[0-9]+\\) .+")))
        << text;
#ifdef _WIN32
    EXPECT_EQ(text.rfind("Windows", 0), 0u) << text;
    EXPECT_TRUE(text.size() >= 4 && (text.substr(text.size() - 4) == " x86" ||
                                     text.substr(text.size() - 4) == " x64"))
        << text;
    EXPECT_EQ(text.find("(0.0.0)"), std::string::npos) << text;  // RtlGetVersion was found
#else
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(text.rfind(std::string(names.sysname) + " ", 0), 0u) << text;
    // A second space after the name would mean that an empty part was still given its own
    // separator.
    EXPECT_EQ(text.find(std::string(names.sysname) + "  "), std::string::npos) << text;
#endif
}

TEST(ReportSystem, HeaderHoldsTheLocalTime) {
    ReportHeader header;
    fillReportHeader(&header, u"n", u"", 1.5);
    const LocalTime& t = header.reportTime;
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.dayOfWeek, 6);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.minute, 59);
    EXPECT_LE(t.second, 60);
    EXPECT_LE(t.milliseconds, 999);
    char expected[64];
    // The expected text is built from the header's own reportTime. A second look at the clock
    // could fall into the next second and fail at random.
    snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
             t.hour, t.minute, t.second);
    EXPECT_STREQ(header.localTimeText, expected);
    EXPECT_GE(header.tzMinutes, -14 * 60);
    EXPECT_LE(header.tzMinutes, 14 * 60);
    EXPECT_STREQ(header.nameUtf8, "n");
    EXPECT_EQ(header.durationSec, 1.5);
}

#ifndef _WIN32
// The offset follows the zone of the process, daylight saving included.
TEST(ReportSystem, ZoneOffsetFollowsTheProcessZone) {
    const char* saved = getenv("TZ");
    // Copied at once, because setenv in the loop may invalidate the pointer that getenv returned.
    std::string savedZone = saved ? saved : "";
    const struct {
        const char* zone;
        int32_t minutes;
    } cases[] = {
        {"UTC0", 0},
        {"CST-8", 480},
        {"<+0530>-5:30", 330},
        {"EST5", -300},
        {"XST5XDT,J1/0,J365/25", -240},  // daylight time all year
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed TZ before the zone is read. POSIX zone strings
        // count west as positive, so "CST-8" means 480 minutes east.
        tzset();
        ZoneBias zone;
        readTimeZone(&zone);
        ReportHeader header;
        fillReportHeader(&header, u"", u"", 0.0);
        EXPECT_EQ(header.tzMinutes, c.minutes);
        // The state is the same even for the zone in daylight time, so its -240 must come from the
        // biases without a daylight state.
        EXPECT_EQ(zone.state, kZoneNoDaylight);
    }
    // A variable that was absent is removed again rather than set to an empty text, which is a
    // different state.
    if (saved) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
    tzset();
}
#endif

}  // namespace
