// The incidents' pages as rendered from the store's rows: the scope and figures in words, the
// open ones before the ended ones, the banner only with open incidents, and every text from
// a network or a player escaped.
#include <gtest/gtest.h>

#include <string>

#include "desk/incidents_page.h"

using namespace receiver;

namespace {

constexpr std::int64_t kT0 = 1798070400000;   // 2026-12-24 00:00 UTC, 08:00 in the desk's UTC+8

// Builds an incident that is still open, since endedMs is left unset; a test that needs an ended
// one sets it afterwards. The host carries markup so that a page showing it also tests the
// escaping.
Incident sample(std::int64_t id, std::int64_t net, const std::string& name) {
    Incident i;
    i.id = id;
    i.series = SeriesKey{"<i>game</i>.example", "tcp", 443};
    i.net = net;
    i.netName = name;
    i.startedMs = kT0;
    i.lastBadMs = kT0 + 300000;
    // In order: reports, sender addresses, the shares with loss, of failures and of failed
    // lookups, the p95, then the usual share and the usual p95.
    i.opened = {40, 12, 0.35, 0.05, 0, 180.5, 0.02, 60.0};
    i.worst = {50, 31, 0.5, 0.05, 0, std::nullopt, std::nullopt, std::nullopt};
    i.nets = {net};
    return i;
}

TEST(IncidentText, ScopeAndFigures) {
    struct Case {
        std::int64_t net;
        const char* name;
        const char* scope;
    };
    // The name is ignored for the inside network and left out when empty. The last name holds a
    // right-to-left override, shown as its code point; its literal is split because B is a hex
    // digit and would be read as part of the escape.
    for (const Case& c : {Case{kNetAll, "", "整台主機"}, Case{kNetInside, "x", "內網"}, Case{kNetUnknown, "", "未知"},
                          Case{3462, "", "AS3462"}, Case{3462, "HINET · TW", "AS3462 HINET · TW"},
                          Case{64500, "A\xE2\x80\xAE" "B", "AS64500 A<U+202E>B"}})
        EXPECT_EQ(incidentScope(sample(1, c.net, c.name)), c.scope) << c.net;

    const Incident i = sample(1, kNetAll, "");
    EXPECT_EQ(incidentFiguresText(i.series, i.opened),
              "回報 40 份、寄件位址 12 個、有遺失 35.0 %、失敗 5.0 %、平常 2.0 %、p95 180.5 ms（平常 60.0 ms）");
    // A dns series is described by its failed lookups, 0.4 giving 40.0 %, and figures without a
    // value are left out.
    EXPECT_EQ(incidentFiguresText(SeriesKey{"h", "dns", 0}, IncidentFigures{20, 9, 0, 0, 0.4, {}, {}, {}}),
              "回報 20 份、寄件位址 9 個、查詢失敗 40.0 %");
}

TEST(IncidentsPage, OpenFirstBannerOnlyWhenOpenEverythingEscaped) {
    Config config;
    Incident ended = sample(7, 64500, "<b>Evil</b> & Co");
    ended.endedMs = kT0 + 3600000;
    const std::string list =
        renderTemplate("incidents.mustache", incidentsPage({sample(9, kNetAll, "")}, {ended}, config, kT0 + 7200000));
    const auto open = list.find("/desk/incidents/9"), recent = list.find("/desk/incidents/7");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(recent, std::string::npos);
    EXPECT_LT(open, recent);
    EXPECT_LT(list.find("id=\"open-incidents\""), open);
    EXPECT_LT(list.find("id=\"recent-incidents\""), recent);
    EXPECT_NE(list.find("2026-12-24 09:00:00"), std::string::npos) << "the end, in the desk's time";
    EXPECT_NE(list.find("進行中"), std::string::npos);
    EXPECT_EQ(list.find("<b>"), std::string::npos);
    EXPECT_EQ(list.find("<i>"), std::string::npos);
    EXPECT_NE(list.find("AS64500 &lt;b&gt;Evil&lt;/b&gt; &amp; Co"), std::string::npos) << list;

    EXPECT_EQ(renderTemplate("incident_banner.mustache", incidentBanner({}, config)).find("incident-banner"),
              std::string::npos);
    // The banner counts the incidents it is handed, ended or not: one open and one ended make 2.
    // Its caller therefore has to pass only the open ones.
    const std::string banner =
        renderTemplate("incident_banner.mustache", incidentBanner({sample(9, kNetAll, ""), ended}, config));
    EXPECT_NE(banner.find("進行中的事件：2 件"), std::string::npos);
    EXPECT_EQ(banner.find("<i>"), std::string::npos);
}

TEST(IncidentsPage, ListLinksCoverTheIncidentsTime) {
    Config config;
    Incident i = sample(3, 3462, "");
    // Ends at 08:30 in the desk's time, so the link runs to 08:31; the start at 08:00 less an hour
    // of lead gives 07:00.
    i.endedMs = kT0 + 1800000;
    // From the chart's lead before the start to the minute after the end, in the desk's time.
    EXPECT_EQ(incidentListLink(i, 3462, kT0, config),
              "/desk/list?from=2026-12-24T07%3A00&to=2026-12-24T08%3A31&host=%3Ci%3Egame%3C%2Fi%3E.example&as=AS3462");
    EXPECT_EQ(incidentListLink(i, kNetAll, kT0, config).find("as="), std::string::npos);
}

}  // namespace
