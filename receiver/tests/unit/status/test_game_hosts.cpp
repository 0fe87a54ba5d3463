// The game's hosts: the share that puts a host in, their order, and when the store is asked
// (configured: never; counted: once per refresh; a failed count keeps the last one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/game_hosts.h"

using namespace receiver;

TEST(FrequentHosts, ATableOfCases) {
    struct Case {
        const char* what;
        std::vector<HostCount> counts;
        std::int64_t total;
        std::vector<std::string> want;
    } cases[] = {
        {"exactly the share is in, just under is out", {{"a", 20}, {"b", 19}}, 100, {"a"}},
        {"most first, then by name", {{"z", 30}, {"b", 50}, {"a", 30}}, 100, {"b", "a", "z"}},
        {"no reports: none", {{"a", 0}}, 0, {}},
        {"every report measures every host", {{"x", 7}, {"y", 7}}, 7, {"x", "y"}},
        {"markup is a name like any other", {{"<b>bold</b>", 5}}, 10, {"<b>bold</b>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(frequentHosts(c.counts, c.total, 0.2), c.want) << c.what;
}

namespace {

// Counts as scripted, one call counted per ask; throws StoreUnavailable on cue.
struct ScriptedCounts : StatusQueries {
    std::vector<HostCount> counts;
    std::int64_t total = 0;
    int asked = 0;
    bool down = false;
    std::int64_t lastFrom = 0, lastTo = 0;
    std::vector<HostCount> hostCounts(std::int64_t fromMs, std::int64_t toMs, std::int64_t& t) override {
        ++asked;
        lastFrom = fromMs;
        lastTo = toMs;
        if (down) throw StoreUnavailable("down");
        t = total;
        return counts;
    }
    std::vector<StatusRow> statusFigures(const StatusQuery&) override { return {}; }
    std::vector<SenderCount> statusSenders(std::int64_t, std::int64_t, const std::vector<std::string>&) override {
        return {};
    }
    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>&) override { return {}; }
};

}  // namespace

TEST(GameHosts, ConfiguredHostsAreGivenAsTheyAreWithoutAStore) {
    StatusSettings s;
    s.gameHosts = {"b.example", "a.example"};
    ScriptedCounts store;
    GameHosts hosts(s, store);
    EXPECT_TRUE(hosts.configured());
    EXPECT_EQ(hosts.hosts(1000), s.gameHosts);
    EXPECT_EQ(store.asked, 0);
}

TEST(GameHosts, CountedOncePerRefreshAndKeptWhenACountFails) {
    StatusSettings s;   // 7 days, a fifth, an hour
    ScriptedCounts store;
    store.counts = {{"game.example", 80}, {"rare.example", 10}};
    store.total = 100;
    GameHosts hosts(s, store);
    store.down = true;
    EXPECT_THROW(hosts.hosts(10'000'000'000), StoreUnavailable);   // nothing counted before
    store.down = false;
    const std::int64_t t0 = 10'000'000'000;
    store.total = 0;   // nothing indexed yet: counted again at the next ask
    EXPECT_EQ(hosts.hosts(t0 - 2), std::vector<std::string>{});
    store.total = 100;
    EXPECT_EQ(hosts.hosts(t0), std::vector<std::string>{"game.example"});
    EXPECT_EQ(store.lastTo - store.lastFrom, 7 * 86400000LL);
    store.counts = {{"new.example", 90}};
    EXPECT_EQ(hosts.hosts(t0 + 3599'999), std::vector<std::string>{"game.example"});
    EXPECT_EQ(store.asked, 3);
    EXPECT_EQ(hosts.hosts(t0 + 3600'000), std::vector<std::string>{"new.example"});
    store.down = true;
    EXPECT_EQ(hosts.hosts(t0 + 7200'000), std::vector<std::string>{"new.example"});
    EXPECT_EQ(store.asked, 5);
}
