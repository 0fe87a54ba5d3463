// The charts page as rendered: the network field read, each chart's plan in its canvas (gaps
// as null, shares in percent, the week before beside the steps, maintenance windows marked,
// every network beside one), and hosts escaped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>

#include "desk/charts_page.h"

using namespace receiver;

namespace {

constexpr std::int64_t kT0 = 1798070400000;   // 2026-12-24 00:00 UTC, 08:00 in the desk's UTC+8
// kT0 is a whole number of slots, so the division loses nothing and kS0 + 1 begins at 08:05 in the
// desk's time.
constexpr std::int64_t kS0 = kT0 / kSlotMs;

TEST(ChartsNetwork, ReadsTheField) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::int64_t> net;
    };
    // An empty field is accepted and means that no network is chosen; an AS number may come with
    // or without its prefix. The range runs from 1 to 4294967295, the largest 32-bit value, so 0
    // and 4294967296 are refused, as are spaces and trailing letters.
    for (const Case& c : {Case{"", true, std::nullopt}, Case{"inside", true, kNetInside},
                          Case{"unknown", true, kNetUnknown}, Case{"AS3462", true, 3462}, Case{"as3462", true, 3462},
                          Case{"3462", true, 3462}, Case{"4294967295", true, 4294967295LL},
                          Case{"4294967296", false, std::nullopt}, Case{"0", false, std::nullopt},
                          Case{"AS", false, std::nullopt}, Case{"AS-1", false, std::nullopt},
                          Case{"3462x", false, std::nullopt}, Case{" 3462", false, std::nullopt},
                          Case{"-1", false, std::nullopt}, Case{"99999999999999999999", false, std::nullopt}}) {
        // Starts at a value that no case expects, so the empty field passes only if the call
        // really clears it. After a refusal the value is not looked at.
        std::optional<std::int64_t> net = 7;
        EXPECT_EQ(chartsNetwork(c.text, net), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(net, c.net) << c.text;
        }
    }
}

// Undoes the template's escaping so that the attribute's JSON can be parsed. The ampersand comes
// last: were it first, an escaped text that itself reads like an entity would be decoded twice.
std::string unescaped(std::string s) {
    for (auto [from, to] : {std::pair<const char*, const char*>{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"},
                            {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::string(to).size())
            s.replace(at, std::string(from).size(), to);
    }
    return s;
}

TEST(ChartsPage, PlansGapsAndEscapedHosts) {
    // The same markup is the chosen host in the form, an entry of the host list and the series'
    // host, so a single unescaped place among them fails the test.
    const std::string markup = "<img src=x onerror=alert(1)>.example";
    ChartSet set;
    set.steps = ChartSteps{kS0, kS0 + 3, 1};
    set.hosts = {markup, "quiet.example"};
    SeriesChart c;
    c.series = SeriesKey{markup, "tcp", 443};
    c.now.resize(3);
    c.weekBefore.resize(3);
    // The first step has every figure, the second stays empty, and the third has one report
    // without percentiles but with a loss share of 0, so that a real zero and a gap can be told
    // apart.
    c.now[0].reports = 4;
    c.now[0].p50 = 12.5;
    c.now[0].p95 = 30.0;
    c.now[0].p99 = 31.0;
    c.now[0].lossShare = 0.25;
    c.now[0].lookupShare = 1.0 / 3.0;
    c.now[2].reports = 1;
    c.now[2].lossShare = 0.0;
    c.now[2].lookupShare = 1.0;
    c.weekBefore[1].reports = 2;
    c.weekBefore[1].p95 = 9.0;
    c.total = c.now[0];
    set.series.push_back(c);

    Config config;
    const PageData d = chartsPage(ChartsForm{"", "", markup, ""}, set, "AS3462 <b>名稱</b> · TW", kT0, config);
    const std::string html = renderTemplate("charts.mustache", d);
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;.example"), std::string::npos);
    EXPECT_NE(html.find("quiet.example"), std::string::npos) << "a host without reports is named";
    EXPECT_NE(html.find("<td>4</td><td>12.5</td><td>30.0</td><td>31.0</td><td>25.0 %</td><td>33.3 %</td>"),
              std::string::npos)
        << html;

    const std::string attr = "data-plan=\"";
    const auto at = html.find(attr);
    ASSERT_NE(at, std::string::npos);
    // The plan's own quotes are escaped inside the attribute, so the first raw quote after the
    // opening one ends it. The text between must be unescaped before it is JSON again.
    const auto end = html.find('"', at + attr.size());
    const nlohmann::json plan = nlohmann::json::parse(unescaped(html.substr(at + attr.size(), end - at - attr.size())));
    EXPECT_EQ(plan["labels"], nlohmann::json({"12-24 08:00", "12-24 08:05", "12-24 08:10"}));
    // Counts are 0 for a step without reports, unlike the lines below, where such a step is null.
    EXPECT_EQ(plan["reports"], nlohmann::json({4, 0, 1}));
    EXPECT_EQ(plan["reportsBefore"], nlohmann::json({0, 2, 0}));
    std::map<std::string, nlohmann::json> lines;
    for (const auto& ds : plan["datasets"]) lines[ds["key"].get<std::string>()] = ds["data"];
    EXPECT_EQ(lines["p50"], nlohmann::json::parse("[12.5, null, null]"));
    EXPECT_EQ(lines["p99"], nlohmann::json::parse("[31.0, null, null]"));
    EXPECT_EQ(lines["p95Before"], nlohmann::json::parse("[null, 9.0, null]"));
    EXPECT_EQ(lines["loss"], nlohmann::json::parse("[25.0, null, 0.0]")) << "a step without reports is no zero";
    // Shares keep two decimals in the plan, 33.33, whereas the table shows one, 33.3.
    EXPECT_EQ(lines["lookup"], nlohmann::json::parse("[33.33, null, 100.0]"));
}

// Maintenance windows mark the steps they overlap, of their own hosts (or of every host when
// they name none): a window ending as a step begins leaves it unmarked; an hourly step is
// marked by a window over any of its slots.
TEST(ChartPlan, MarksTheStepsAMaintenanceWindowCovers) {
    constexpr std::int64_t kMin = 60000;
    const std::string host = "game.example";
    // Builds a window from minutes after kT0. With five-minute steps the second step covers
    // minutes 5 to 10 and the fourth 15 to 20.
    auto window = [&](std::int64_t fromMin, std::int64_t toMin, std::vector<std::string> hosts) {
        Maintenance m;
        m.fromMs = kT0 + fromMin * kMin;
        m.toMs = kT0 + toMin * kMin;
        m.hosts = std::move(hosts);
        return m;
    };
    struct Case {
        const char* what;
        int slotsPerStep;
        std::vector<Maintenance> windows;
        // An empty array stands for no marked step at all; otherwise there is one flag per step.
        nlohmann::json held;
    };
    const std::vector<Case> cases = {
        {"none", 1, {}, nlohmann::json::array()},
        {"its host, inside the second step", 1, {window(6, 8, {host})}, {false, true, false, false}},
        {"ends as the third begins", 1, {window(0, 10, {host})}, {true, true, false, false}},
        {"begins as the second ends", 1, {window(10, 30, {})}, {false, false, true, true}},
        {"another host only", 1, {window(0, 20, {"other.example"})}, nlohmann::json::array()},
        {"one of its hosts", 1, {window(15, 16, {"other.example", host})}, {false, false, false, true}},
        {"one slot of an hourly step", 12, {window(65, 66, {})}, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        // The end grows with the slots per step, so each case has four steps, matching the four
        // entries below. With 12 slots a step lasts an hour, and minutes 65 to 66 fall into the
        // second one.
        const ChartSteps steps{kS0, kS0 + 4 * c.slotsPerStep, c.slotsPerStep};
        SeriesChart chart;
        chart.series = SeriesKey{host, "icmp", 0};
        chart.now.resize(4);
        chart.weekBefore.resize(4);
        const nlohmann::json plan = nlohmann::json::parse(chartPlan(steps, chart, nullptr, c.windows, Config{}));
        EXPECT_EQ(plan["held"], c.held) << c.what;
    }
}

// Beside a network's line, every network's 95th percentile, step by step.
TEST(ChartPlan, PutsEveryNetworkBesideOne) {
    const ChartSteps steps{kS0, kS0 + 2, 1};
    SeriesChart mine, all;
    mine.series = all.series = SeriesKey{"game.example", "icmp", 0};
    mine.now.resize(2);
    mine.weekBefore.resize(2);
    // Copied before the figures are set: all takes over the series and the two empty steps, but
    // nothing of the network's own figures.
    all = mine;
    mine.now[0].reports = 3;
    mine.now[0].p95 = 200.0;
    all.now[0].reports = 30;
    all.now[0].p95 = 40.0;
    all.now[1].reports = 10;
    all.now[1].p95 = 42.5;
    auto linesOf = [&](const SeriesChart* beside) {
        std::map<std::string, nlohmann::json> lines;
        const nlohmann::json plan = nlohmann::json::parse(chartPlan(steps, mine, beside, {}, Config{}));
        for (const auto& ds : plan["datasets"]) lines[ds["key"].get<std::string>()] = ds["data"];
        return lines;
    };
    auto lines = linesOf(&all);
    EXPECT_EQ(lines["p95"], nlohmann::json::parse("[200.0, null]"));
    EXPECT_EQ(lines["p95All"], nlohmann::json::parse("[40.0, 42.5]"));
    EXPECT_EQ(linesOf(nullptr).count("p95All"), 0u);
}

}  // namespace
