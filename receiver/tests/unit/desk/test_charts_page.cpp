// The charts page as rendered: the network field read, each chart's plan in its canvas (gaps
// as null, shares in percent, the week before beside the steps), and hosts escaped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>

#include "desk/charts_page.h"

using namespace receiver;

namespace {

constexpr std::int64_t kT0 = 1798070400000;   // 2026-12-24 00:00 UTC, 08:00 in the desk's UTC+8
constexpr std::int64_t kS0 = kT0 / kSlotMs;

TEST(ChartsNetwork, ReadsTheField) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::int64_t> net;
    };
    for (const Case& c : {Case{"", true, std::nullopt}, Case{"inside", true, kNetInside},
                          Case{"unknown", true, kNetUnknown}, Case{"AS3462", true, 3462}, Case{"as3462", true, 3462},
                          Case{"3462", true, 3462}, Case{"4294967295", true, 4294967295LL},
                          Case{"4294967296", false, std::nullopt}, Case{"0", false, std::nullopt},
                          Case{"AS", false, std::nullopt}, Case{"AS-1", false, std::nullopt},
                          Case{"3462x", false, std::nullopt}, Case{" 3462", false, std::nullopt},
                          Case{"-1", false, std::nullopt}, Case{"99999999999999999999", false, std::nullopt}}) {
        std::optional<std::int64_t> net = 7;
        EXPECT_EQ(chartsNetwork(c.text, net), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(net, c.net) << c.text;
        }
    }
}

std::string unescaped(std::string s) {
    for (auto [from, to] : {std::pair<const char*, const char*>{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"},
                            {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::string(to).size())
            s.replace(at, std::string(from).size(), to);
    }
    return s;
}

TEST(ChartsPage, PlansGapsAndEscapedHosts) {
    const std::string markup = "<img src=x onerror=alert(1)>.example";
    ChartSet set;
    set.steps = ChartSteps{kS0, kS0 + 3, 1};
    set.hosts = {markup, "quiet.example"};
    SeriesChart c;
    c.series = SeriesKey{markup, "tcp", 443};
    c.now.resize(3);
    c.weekBefore.resize(3);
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
    const auto end = html.find('"', at + attr.size());
    const nlohmann::json plan = nlohmann::json::parse(unescaped(html.substr(at + attr.size(), end - at - attr.size())));
    EXPECT_EQ(plan["labels"], nlohmann::json({"12-24 08:00", "12-24 08:05", "12-24 08:10"}));
    EXPECT_EQ(plan["reports"], nlohmann::json({4, 0, 1}));
    EXPECT_EQ(plan["reportsBefore"], nlohmann::json({0, 2, 0}));
    std::map<std::string, nlohmann::json> lines;
    for (const auto& ds : plan["datasets"]) lines[ds["key"].get<std::string>()] = ds["data"];
    EXPECT_EQ(lines["p50"], nlohmann::json::parse("[12.5, null, null]"));
    EXPECT_EQ(lines["p99"], nlohmann::json::parse("[31.0, null, null]"));
    EXPECT_EQ(lines["p95Before"], nlohmann::json::parse("[null, 9.0, null]"));
    EXPECT_EQ(lines["loss"], nlohmann::json::parse("[25.0, null, 0.0]")) << "a step without reports is no zero";
    EXPECT_EQ(lines["lookup"], nlohmann::json::parse("[33.33, null, 100.0]"));
}

}  // namespace
