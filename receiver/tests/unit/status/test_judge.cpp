// The status views' one colouring rule: each threshold at and below its edge, with and without
// the usual level and its factor, the quiet floor, and the reason's figures.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "status/judge.h"

using namespace receiver;

namespace {

// Feeds judge a table of figures now and, where given, usual figures, and checks the verdict with
// the text of its reason; a second test follows the path from a stored row through judgedOf to the
// same rule. Too few reports or senders end in a quiet verdict before any threshold counts. Above
// that floor, shares and p95 are each held against a warn and a bad threshold, and a usual level
// adds a factor that must be reached as well. The default StatusSettings supply these limits, so
// changing a default moves the edges tested here.
Judged figures(std::int64_t reports, std::int64_t senders, double loss, double fail, std::optional<double> p95,
               double lookup = 0) {
    Judged j;
    j.reports = reports;
    j.senders = senders;
    j.lossShare = loss;
    j.failShare = fail;
    j.lookupShare = lookup;
    j.p95 = p95;
    return j;
}

}  // namespace

TEST(Judge, ATableOfCases) {
    // Usual shares are binary fractions, so three times them is exact at the edge: 3 x 0.125 =
    // 0.375 is red. A value past the bad threshold but under the factor drops to amber and no
    // further: 0.25 is amber although it is under 0.375. A value past just the warn threshold
    // drops to green: 0.125 against 3 x 0.0625 = 0.1875. The p95 cases follow the same pattern
    // with 1.5 x 120 = 180 ms and 1.5 x 80 = 120 ms.
    const StatusSettings s;   // 10 reports, 5 senders; 20 %/10 % x3; 150/100 ms x1.5
    const std::optional<Judged> none;
    struct Case {
        const char* what;
        Judged now;
        std::optional<Judged> usual;
        Verdict want;
        const char* reasonHas;   // "" : no reason
    } cases[] = {
        {"too few reports", figures(9, 9, 0.5, 0.5, 900.0), none, Verdict::Quiet, ""},
        {"too few senders", figures(100, 4, 0.5, 0.5, 900.0), none, Verdict::Quiet, ""},
        {"at both floors, nothing wrong", figures(10, 5, 0, 0, 20.0), none, Verdict::Green, ""},
        {"no usual: bad share alone is red", figures(10, 5, 0.2, 0, 20.0), none, Verdict::Red, "遺失或失敗 20.0%"},
        {"no usual: just under the bad share is amber", figures(1000, 5, 0.199, 0, 20.0), none, Verdict::Amber, "19.9%"},
        {"no usual: the warn share is amber", figures(10, 5, 0, 0.1, 20.0), none, Verdict::Amber, "10.0%"},
        {"no usual: just under the warn share is green", figures(1000, 5, 0.099, 0, 20.0), none, Verdict::Green, ""},
        {"the larger of loss and failure counts", figures(10, 5, 0.05, 0.25, std::nullopt), none, Verdict::Red, "25.0%"},
        {"bad share at the factor", figures(10, 5, 0.375, 0, 20.0), figures(80, 40, 0.125, 0, 20.0), Verdict::Red,
         "（平常 12.5%）"},
        {"bad share under the factor", figures(10, 5, 0.25, 0, 20.0), figures(80, 40, 0.125, 0, 20.0), Verdict::Amber,
         "平常 12.5%"},
        {"warn share at the factor", figures(10, 5, 0.1875, 0, 20.0), figures(80, 40, 0.0625, 0, 20.0), Verdict::Amber,
         "18.8%"},
        {"warn share under the factor", figures(10, 5, 0.125, 0, 20.0), figures(80, 40, 0.0625, 0, 20.0),
         Verdict::Green, ""},
        {"usual share none: any bad share is above it", figures(10, 5, 0.2, 0, 20.0), figures(80, 40, 0, 0, 20.0),
         Verdict::Red, "平常 0.0%"},
        {"no usual: bad p95 alone is red", figures(10, 5, 0, 0, 150.0), none, Verdict::Red, "p95 150.0 ms"},
        {"no usual: just under the bad p95 is amber", figures(10, 5, 0, 0, 149.9), none, Verdict::Amber, "149.9 ms"},
        {"no usual: just under the warn p95 is green", figures(10, 5, 0, 0, 99.9), none, Verdict::Green, ""},
        {"bad p95 at the factor", figures(10, 5, 0, 0, 180.0), figures(80, 40, 0, 0, 120.0), Verdict::Red,
         "（平常 120.0 ms）"},
        {"bad p95 under the factor", figures(10, 5, 0, 0, 179.0), figures(80, 40, 0, 0, 120.0), Verdict::Amber,
         "179.0 ms"},
        {"warn p95 at the factor", figures(10, 5, 0, 0, 120.0), figures(80, 40, 0, 0, 80.0), Verdict::Amber, "120.0 ms"},
        {"warn p95 under the factor", figures(10, 5, 0, 0, 120.0), figures(80, 40, 0, 0, 90.0), Verdict::Green, ""},
        {"usual without a p95: the threshold alone", figures(10, 5, 0, 0, 150.0), figures(80, 40, 0, 0, std::nullopt),
         Verdict::Red, "150.0 ms"},
        {"no p95 now: only the shares", figures(10, 5, 0, 0, std::nullopt), none, Verdict::Green, ""},
    };
    for (const Case& c : cases) {
        const Judgement j = judge(c.now, c.usual, s);
        EXPECT_EQ(j.verdict, c.want) << c.what << ": " << j.reason;
        // Cases without expected words need the exact comparison, since a search for an empty text
        // succeeds in any reason.
        if (*c.reasonHas) {
            EXPECT_NE(j.reason.find(c.reasonHas), std::string::npos) << c.what << ": " << j.reason;
        } else {
            EXPECT_EQ(j.reason, "") << c.what;
        }
        if (!c.usual) {
            // With no usual level to compare with, the reason must not mention one.
            EXPECT_EQ(j.reason.find("平常"), std::string::npos) << c.what;
        }
    }
}

TEST(Judge, ARowsSharesComeFromItsCounts) {
    StatusRow row;
    row.series = {"game.velmora.example", "dns", 0};
    row.figures.reports = 50;
    // Set apart from reports on purpose: the shares are taken of all 50 reports, 10 / 50 = 0.2,
    // where dividing by the 40 measured would give 0.25.
    row.figures.measured = 40;
    row.figures.failed = 10;
    row.figures.lookupFailed = 10;
    row.p50 = 3.0;
    row.p95 = 9.0;
    const Judged j = judgedOf(row, 7);
    EXPECT_EQ(j.reports, 50);
    EXPECT_EQ(j.senders, 7);
    EXPECT_DOUBLE_EQ(j.lookupShare, 0.2);
    EXPECT_DOUBLE_EQ(j.failShare, 0.2);
    EXPECT_DOUBLE_EQ(j.lossShare, 0.0);
    EXPECT_EQ(*j.p95, 9.0);
    const Judgement verdict = judge(j, std::nullopt, StatusSettings{});
    EXPECT_EQ(verdict.verdict, Verdict::Red);
    // All ten failures are lookup failures, and the reason then names the lookup instead of loss
    // or failure in general.
    EXPECT_EQ(verdict.reason, "查詢失敗 20.0%");
    StatusRow empty;
    const Judged e = judgedOf(empty, 0);
    // A row without reports must give shares of zero; a plain 0 / 0 would be NaN, which makes the
    // sum unequal to anything.
    EXPECT_EQ(e.lossShare + e.failShare + e.lookupShare, 0.0);
    EXPECT_STREQ(verdictClass(Verdict::Amber), "amber");
    EXPECT_STREQ(verdictText(Verdict::Quiet), "資料不足");
}
