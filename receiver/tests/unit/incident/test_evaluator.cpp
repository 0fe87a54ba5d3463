// The incidents' decision as a table: given a window's networks report, the open incidents and
// the maintenance windows, which incidents open, go on, become the host's or resolve, and which
// alerts they send.
#include <gtest/gtest.h>

#include "incident/evaluator.h"

using namespace receiver;

namespace {

// Every time in the cases is counted back from this one instant in milliseconds, and it is passed
// in as the current time, so no result hangs on the real clock.
constexpr std::int64_t kNow = 1'800'000'000'000;
const SeriesKey kEcho{"game.example", "icmp", 0};

// The verdict is set by hand and not worked out from the loss. The figures matter all the same: 6
// senders and a share of 0.4 are what an opening alert for a single network must repeat further
// down.
NetworkLine line(std::int64_t net, Verdict v) {
    NetworkLine l;
    l.net = net;
    l.asName = "Net" + std::to_string(net);
    l.country = "TW";
    l.now.reports = 30;
    l.now.senders = 6;
    l.now.lossShare = v == Verdict::Red ? 0.4 : 0.0;
    l.judgement.verdict = v;
    return l;
}

// A series with these networks red (the rest green), its cause as given.
SeriesNetworks seriesOf(std::vector<std::int64_t> red, Cause cause, std::vector<std::int64_t> green = {9924}) {
    // The line for the whole host carries 25 senders and a share of 0.3, unlike the 6 and 0.4 of a
    // single network, so the alert checks can tell which of the two lines the figures were taken
    // from. The cause is set by hand too. Cases with 9924 among the red networks pass an empty
    // green list, because the default would add the same network a second time as green.
    SeriesNetworks s;
    s.series = kEcho;
    s.all.net = kNetAll;
    s.all.now.reports = 100;
    s.all.now.senders = 25;
    s.all.now.lossShare = red.empty() ? 0 : 0.3;
    for (auto n : red) s.lines.push_back(line(n, Verdict::Red));
    for (auto n : green) s.lines.push_back(line(n, Verdict::Green));
    s.verdict.cause = cause;
    return s;
}

// The incident began an hour ago. How long ago it was last bad decides whether it may resolve. An
// incident of the whole host starts with no networks listed, so the networks expected afterwards
// must come from the window's report.
Incident openIncident(std::int64_t id, std::int64_t net, std::int64_t lastBadAgoMs, bool held = false) {
    Incident i;
    i.id = id;
    i.series = kEcho;
    i.net = net;
    i.startedMs = kNow - 3'600'000;
    i.lastBadMs = kNow - lastBadAgoMs;
    if (net != kNetAll) i.nets = {net};
    i.held = held;
    return i;
}

// One expected change. A case that should change nothing has an empty list of these. An alert can
// be missing while held is false: an incident that was open before the maintenance began becomes
// the host's without an alert, yet is not marked as held.
struct Expect {
    std::int64_t id;                  // 0: a new incident
    std::int64_t net;                 // its scope after the change
    std::optional<AlertKind> alert;   // none: no alert
    bool ended = false, escalated = false, held = false;
    // Left empty, the networks are not compared, as in the cases that resolve.
    std::vector<std::int64_t> nets = {};
};

struct Case {
    const char* name;
    std::vector<SeriesNetworks> series;
    std::vector<Incident> open;
    std::vector<Maintenance> maintenance;
    std::vector<Expect> expect;
};

TEST(DecideIncidents, Table) {
    IncidentSettings settings;
    // The limit is inclusive: an incident last bad 899 seconds ago stays open and yields no
    // change, while one last bad exactly 900 seconds ago resolves.
    settings.quietSec = 900;
    // An empty host list covers any host, as the held case shows; the next window names another
    // host and must leave this series alone.
    const Maintenance all{1, kNow - 60'000, kNow + 60'000, {}, "ops", "", 0};
    const Maintenance elsewhere{2, kNow - 60'000, kNow + 60'000, {"other.example"}, "ops", "", 0};
    // It ends exactly at the current time, so the case using it pins the end of a window as
    // exclusive.
    const Maintenance over{3, kNow - 120'000, kNow, {}, "ops", "", 0};
    const std::vector<Case> cases = {
        {"one network red opens its incident", {seriesOf({3462}, Cause::Networks)}, {}, {},
         {{0, 3462, AlertKind::Open, false, false, false, {3462}}}},
        {"two networks red open one each", {seriesOf({3462, 9674}, Cause::Networks)}, {}, {},
         {{0, 3462, AlertKind::Open, false, false, false, {3462}}, {0, 9674, AlertKind::Open, false, false, false, {9674}}}},
        {"still red goes on without an alert", {seriesOf({3462}, Cause::Networks)}, {openIncident(7, 3462, 60'000)}, {},
         {{7, 3462, std::nullopt, false, false, false, {3462}}}},
        {"most networks red: the network's incident becomes the host's",
         {seriesOf({3462, 9924, 9674}, Cause::ServerSide, {})}, {openIncident(7, 3462, 60'000)}, {},
         {{7, kNetAll, AlertKind::Escalate, false, true, false, {3462, 9924, 9674}}}},
        {"the host's incident goes on", {seriesOf({3462, 9924}, Cause::ServerSide, {})},
         {openIncident(8, kNetAll, 60'000)}, {}, {{8, kNetAll, std::nullopt, false, false, false, {3462, 9924}}}},
        {"every network at once opens the host's", {seriesOf({3462, 9924}, Cause::ServerSide, {})}, {}, {},
         {{0, kNetAll, AlertKind::Open, false, false, false, {3462, 9924}}}},
        {"a network red while the host's is open joins it", {seriesOf({9674}, Cause::Networks)},
         {openIncident(8, kNetAll, 60'000)}, {}, {{8, kNetAll, std::nullopt, false, false, false, {9674}}}},
        {"nothing red yet not quiet long enough", {seriesOf({}, Cause::Normal)}, {openIncident(7, 3462, 899'000)}, {}, {}},
        {"quiet long enough resolves", {seriesOf({}, Cause::Normal)}, {openIncident(7, 3462, 900'000)}, {},
         {{7, 3462, AlertKind::Resolve, true}}},
        {"a series no longer reported resolves too", {}, {openIncident(8, kNetAll, 1'000'000)}, {},
         {{8, kNetAll, AlertKind::Resolve, true}}},
        {"no red, nothing open: nothing", {seriesOf({}, Cause::Unknown)}, {}, {}, {}},
        {"inside maintenance: held, no alert", {seriesOf({3462}, Cause::Networks)}, {}, {all},
         {{0, 3462, std::nullopt, false, false, true, {3462}}}},
        {"maintenance of another host holds nothing", {seriesOf({3462}, Cause::Networks)}, {}, {elsewhere},
         {{0, 3462, AlertKind::Open, false, false, false, {3462}}}},
        {"a window that has ended holds nothing", {seriesOf({3462}, Cause::Networks)}, {}, {over},
         {{0, 3462, AlertKind::Open, false, false, false, {3462}}}},
        {"no escalation alert inside maintenance", {seriesOf({3462, 9924}, Cause::ServerSide, {})},
         {openIncident(7, 3462, 60'000)}, {all}, {{7, kNetAll, std::nullopt, false, true, false, {3462, 9924}}}},
        {"a held incident resolves without an alert", {seriesOf({}, Cause::Normal)},
         {openIncident(7, 3462, 900'000, true)}, {}, {{7, 3462, std::nullopt, true, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decideIncidents(c.series, c.open, c.maintenance, kNow, settings);
        // The sizes must agree before the loop indexes both lists by the same position. Changes
        // are compared in order, so two new incidents are expected in the order of their networks
        // in the report.
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            const auto& d = got[k];
            const auto& e = c.expect[k];
            EXPECT_EQ(d.incident.id, e.id);
            EXPECT_EQ(d.incident.net, e.net);
            EXPECT_EQ(d.incident.series, kEcho);
            EXPECT_EQ(d.incident.endedMs.has_value(), e.ended);
            EXPECT_EQ(d.incident.escalatedMs.has_value(), e.escalated);
            EXPECT_EQ(d.incident.held, e.held);
            if (!e.nets.empty()) { EXPECT_EQ(d.incident.nets, e.nets); }
            // An incident that goes on or opens has its last bad time moved to now, which restarts
            // the quiet period. One that resolves is exempt from the check, since nothing bad was
            // seen in this window.
            if (!e.ended) { EXPECT_EQ(d.incident.lastBadMs, kNow); }
            if (e.id == 0) { EXPECT_EQ(d.incident.startedMs, kNow); }
            // This has to stop the test on a mismatch, because the lines after it read through
            // both optionals.
            ASSERT_EQ(d.alert.has_value(), e.alert.has_value());
            if (!d.alert) continue;
            EXPECT_EQ(d.alert->kind, *e.alert);
            EXPECT_EQ(d.alert->host, "game.example");
            EXPECT_EQ(d.alert->series, "icmp");
            EXPECT_EQ(d.alert->incidentId, e.id);
            EXPECT_EQ(d.alert->scope.wholeHost, e.net == kNetAll);
            if (e.net != kNetAll) { EXPECT_EQ(d.alert->scope.asn, e.net); }
            if (*e.alert == AlertKind::Open) {
                // An opening alert for the host takes its players from the line of the whole host
                // (25), not from a sum over the red networks, which would give 12 for two of them.
                EXPECT_EQ(d.alert->players, e.net == kNetAll ? 25 : 6);
                EXPECT_EQ(d.alert->networks, static_cast<std::int64_t>(e.nets.size()));
                EXPECT_NEAR(*d.alert->figures.share, e.net == kNetAll ? 0.3 : 0.4, 1e-9);
            }
            if (*e.alert == AlertKind::Resolve) { EXPECT_EQ(d.alert->untilMs, std::optional<std::int64_t>(kNow)); }
        }
    }
}

TEST(DecideIncidents, TheWindowIsWholeSlotsEndingWithTheOneInProgress) {
    struct Window { int minutes; std::int64_t slots; };
    // Minutes are rounded up to whole slots: 10 minutes make 2 slots, 11 already make 3, and 15
    // still make 3.
    for (const auto& c : std::vector<Window>{{5, 1}, {10, 2}, {11, 3}, {15, 3}}) {
        IncidentSettings s;
        s.windowMin = c.minutes;
        // One second past the round time puts the current moment inside a slot and not on its
        // edge. The end is exclusive, hence the slot in progress plus one.
        const auto r = incidentWindow(kNow + 1000, s);
        EXPECT_EQ(r.toSlot, (kNow + 1000) / kSlotMs + 1) << c.minutes;
        EXPECT_EQ(r.toSlot - r.fromSlot, c.slots) << c.minutes;
    }
}

}  // namespace
