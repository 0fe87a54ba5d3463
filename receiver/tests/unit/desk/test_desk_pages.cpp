// The desk's pages: times in the desk's offset, the exports' lines, escaped templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "desk/desk_pages.h"

using namespace receiver;

namespace {

// The offset is passed in minutes east of UTC, so 480 puts a typed 08:00 at 00:00 UTC. A date
// alone means midnight at the desk, eight hours before that, and seconds are optional. A zone
// suffix is refused rather than allowed to override the offset.
TEST(DeskTimes, FormTimesInTheDeskOffset) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // 2026-12-24 00:00 UTC is 1798070400000 ms.
    for (Case c : {Case{"2026-12-24T08:00", 1798070400000}, Case{"2026-12-24T08:00:30", 1798070430000},
                   Case{"2026-12-24 08:00", 1798070400000}, Case{"2026-12-24", 1798070400000 - 8 * 3600000LL},
                   Case{"2026-12-24T08:00Z", std::nullopt}, Case{"yesterday", std::nullopt},
                   Case{"2026-13-01T00:00", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(parseFormTime(c.text, 480), c.ms) << c.text;
    }
    EXPECT_EQ(formTime(1798070400000, 480), "2026-12-24T08:00");
    EXPECT_EQ(deskTime(1798070400000, 480), "2026-12-24 08:00:00");
    EXPECT_EQ(offsetText(480), "UTC+08:00");
    EXPECT_EQ(offsetText(-330), "UTC-05:30");
    EXPECT_EQ(offsetText(0), "UTC+00:00");
}

// A cell that starts with = or - gets an apostrophe in front, because a spreadsheet could
// otherwise run it as a formula. Quotes are doubled and line breaks stay inside the quoted cell.
// The time is written in UTC here, not in the desk's offset.
TEST(DeskExport, CsvQuotesAndDefusesFormulas) {
    DeskRow r;
    r.receipt = "VO-AAAAA-BBBBB";
    r.receivedMs = 1798070400000;
    r.name = "=HYPERLINK(\"x\")";
    r.note = "說 \"你好\", 再見\n第二行";
    r.os = "-1+2";
    r.hosts = {"a.example", "b.example"};
    r.worstLoss = 0.25;
    r.failed = true;
    EXPECT_EQ(csvRow(r),
              "\"VO-AAAAA-BBBBB\",\"2026-12-24T00:00:00.000Z\",\"'=HYPERLINK(\"\"x\"\")\",\"說 \"\"你好\"\", 再見\n第二行\","
              "\"'-1+2\",\"\",\"0\",\"0.0\",\"a.example b.example\",\"25.0\",\"是\"\r\n");
    const std::string line = jsonLine(r, "{\"v\":1}");
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line, even with a line break in the note";
    // The report goes in as a JSON value of its own, not as a quoted string.
    EXPECT_NE(line.find("\"report\":{\"v\":1}"), std::string::npos);
}

TEST(DeskTemplates, PlayerTextIsEscaped) {
    PageData d;
    d.set("title", "t");
    d.set("text", "<script>alert(1)</script>\"'&");
    const std::string html = renderTemplate("message.mustache", d);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"), std::string::npos);
}

// A form time that names no real day is refused.
TEST(DeskInput, FormTimesThatAreNoneAreRefused) {
    // The text has the right shape and some months do have a day 31, so only a check against the
    // calendar can refuse it.
    EXPECT_EQ(parseFormTime("2026-02-31T08:00", 480), std::nullopt);
}

}  // namespace
