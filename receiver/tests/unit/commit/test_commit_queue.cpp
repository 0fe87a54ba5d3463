// The commit queue against a scripted store, which can be slow, fail or throw on cue: how
// reports are batched, refused when the queue is full, answered after their commit (never
// Stored when it failed), and how the queue words the store's health.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commit/commit_queue.h"

using namespace receiver;

namespace {

using namespace std::chrono_literals;

// What the scripted store does with its n-th commit (after the script: Ok).
enum class Step { Ok, Fail, Throw };

// A store whose commits follow a script. The first commit can be held until release(), so
// that reports queue behind it. Its own retry rule: a body it has stored answers with its
// first receipt, as duplicate.
class ScriptedStore : public Store {
public:
    std::vector<Step> script;
    bool holdFirst = false;
    bool gathers = false;   // as PostgreSQL's commit threads do
    std::atomic<bool> readable{true};
    std::atomic<bool> writable{true};

    std::vector<std::size_t> batchSizes;   // of every commit tried, in order

    std::vector<Committed> commit(const std::vector<const Incoming*>& batch, std::int64_t, int) override {
        std::unique_lock<std::mutex> lock(mu_);
        const std::size_t n = batchSizes.size();
        batchSizes.push_back(batch.size());
        entered_.notify_all();
        if (n == 0 && holdFirst) gate_.wait(lock, [&] { return released_; });
        const Step step = n < script.size() ? script[n] : Step::Ok;
        if (step == Step::Fail) throw StoreUnavailable("disk full");
        if (step == Step::Throw) throw std::runtime_error("unexpected");
        std::vector<Committed> out;
        for (const Incoming* in : batch) {
            auto [it, fresh] = kept_.emplace(in->body, "VO-" + std::to_string(kept_.size() + 1));
            out.push_back(Committed{it->second, !fresh});
        }
        return out;
    }
    // Waits (bounded) until a commit has begun.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mu_);
        return entered_.wait_for(lock, 5s, [&] { return !batchSizes.empty(); });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        gate_.notify_all();
    }

    bool gathersBatches() const override { return gathers; }
    bool healthy() override { return readable; }
    void probeWrite() override {
        if (!writable) throw StoreUnavailable("still full");
    }

    std::optional<Stored> get(const std::string&) override { return std::nullopt; }
    std::vector<Stored> list(const ListQuery&) override { return {}; }
    std::int64_t count() override { return 0; }
    std::int64_t prune(std::int64_t) override { return 0; }
    bool addToken(const std::string&, const std::string&, std::int64_t, bool) override { return false; }
    int revokeToken(const std::string&, bool) override { return 0; }
    std::vector<std::string> tokenHashes() override { return {}; }
    std::vector<std::string> tokenNames() override { return {}; }
    std::vector<TokenInfo> tokens() override { return {}; }
    bool addUser(const std::string&, const std::string&, std::int64_t) override { return false; }
    bool setUserPassword(const std::string&, const std::string&) override { return false; }
    bool removeUser(const std::string&) override { return false; }
    std::optional<std::string> userPasswordHash(const std::string&) override { return std::nullopt; }
    std::vector<std::string> userNames() override { return {}; }
    void addSession(const DeskSession&) override {}
    std::optional<DeskSession> findSession(const std::string&, std::int64_t) override { return std::nullopt; }
    void endSession(const std::string&) override {}
    std::vector<DeskRow> deskList(const DeskQuery&) override { return {}; }
    DeskOverview deskOverview(std::int64_t, std::int64_t) override { return {}; }
    std::vector<StatusRow> statusFigures(const StatusQuery&) override { return {}; }
    std::vector<SenderCount> statusSenders(std::int64_t, std::int64_t, const std::vector<std::string>&) override {
        return {};
    }
    std::vector<HostCount> hostCounts(std::int64_t, std::int64_t, std::int64_t& total) override {
        total = 0;
        return {};
    }
    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>&) override { return {}; }
    StoreContents contents() override { return {}; }
    void exportAll(std::size_t, const ExportSink&) override {}
    void importAll(const std::function<bool(ImportBatch&)>&) override {}

private:
    std::mutex mu_;
    std::condition_variable entered_, gate_;
    bool released_ = false;
    std::map<std::string, std::string> kept_;   // body -> its first receipt
};

std::unique_ptr<Incoming> report(const std::string& body) {
    return std::make_unique<Incoming>(makeIncoming(body, Report{}, "192.0.2.1", "Corvantis/1.0", 1000));
}

struct Answer {
    bool answered = false;
    Outcome outcome = Outcome::Unavailable;
    std::string receipt;
};

// The first report is submitted alone and held in its commit; the others queue behind it;
// then the commit is released and the queue stopped, which commits what is queued.
struct Case {
    const char* name;
    std::size_t maxBatch, maxQueue;
    std::vector<Step> script;
    std::vector<std::string> bodies;
    std::vector<bool> queued;                 // what submit answered, per report
    std::vector<std::size_t> batchSizes;      // the commits, in order
    std::vector<Outcome> outcomes;            // per queued report, in order
    std::vector<std::string> receipts;        // per queued report ("" for none)
    std::uint64_t commitFailures;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using O = Outcome;
const Case kCases[] = {
    {"batches up to maxBatch", 3, 100, {}, {"a", "b", "c", "d", "e", "f", "g", "h"},
     {true, true, true, true, true, true, true, true}, {1, 3, 3, 1},
     {O::Stored, O::Stored, O::Stored, O::Stored, O::Stored, O::Stored, O::Stored, O::Stored},
     {"VO-1", "VO-2", "VO-3", "VO-4", "VO-5", "VO-6", "VO-7", "VO-8"}, 0},
    {"a full queue refuses at once", 10, 2, {}, {"a", "b", "c", "d"}, {true, true, true, false}, {1, 2},
     {O::Stored, O::Stored, O::Stored}, {"VO-1", "VO-2", "VO-3"}, 0},
    {"a failed commit answers its whole batch unavailable", 2, 100, {Step::Ok, Step::Fail},
     {"a", "b", "c", "d"}, {true, true, true, true}, {1, 2, 1},
     {O::Stored, O::Unavailable, O::Unavailable, O::Stored}, {"VO-1", "", "", "VO-2"}, 1},
    {"a commit that throws anything else answers unavailable too", 10, 100, {Step::Throw, Step::Throw},
     {"a", "b", "c"}, {true, true, true}, {1, 2}, {O::Unavailable, O::Unavailable, O::Unavailable},
     {"", "", ""}, 2},
    {"duplicates answered with the first receipt, in batch order", 10, 100, {},
     {"a", "b", "a", "b", "c"}, {true, true, true, true, true}, {1, 4},
     {O::Stored, O::Stored, O::Duplicate, O::Duplicate, O::Stored}, {"VO-1", "VO-2", "VO-1", "VO-2", "VO-3"}, 0},
};

class CommitQueueCase : public ::testing::TestWithParam<Case> {};

TEST_P(CommitQueueCase, AnswersEveryQueuedReportAfterItsCommit) {
    const Case& c = GetParam();
    ScriptedStore store;
    store.script = c.script;
    store.holdFirst = true;
    Config config;
    config.maxBatch = c.maxBatch;
    config.maxQueue = c.maxQueue;
    Metrics metrics;
    std::vector<Answer> answers(c.bodies.size());
    std::vector<bool> queued;
    {
        CommitQueue queue(store, config, metrics);
        auto submit = [&](std::size_t i) {
            queued.push_back(queue.submit(report(c.bodies[i]), [&answers, i](Outcome o, const std::string& receipt) {
                answers[i] = Answer{true, o, receipt};
            }));
        };
        submit(0);
        ASSERT_TRUE(store.waitEntered());
        for (std::size_t i = 1; i < c.bodies.size(); ++i) submit(i);
        EXPECT_EQ(metrics.queueDepth.load(), static_cast<std::int64_t>(std::count(queued.begin() + 1, queued.end(), true)));
        store.release();
        queue.stop();
    }
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(store.batchSizes, c.batchSizes);
    std::vector<Outcome> outcomes;
    std::vector<std::string> receipts;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].answered, static_cast<bool>(queued[i])) << "report " << i;
        if (!queued[i]) continue;
        outcomes.push_back(answers[i].outcome);
        receipts.push_back(answers[i].receipt);
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(receipts, c.receipts);
    EXPECT_EQ(metrics.commitFailures.load(), c.commitFailures);
    EXPECT_EQ(metrics.queueDepth.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitQueueCase, ::testing::ValuesIn(kCases), [](const auto& which) {
    std::string n;
    for (const char* p = which.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A store whose commits gather (PostgreSQL): a commit thread that finds fewer than
// commitGatherReports queued waits for more, within commitGatherMs (long here, so that the
// batch does not depend on how fast the reports come), and a stop ends the wait.
TEST(CommitQueueGather, ReportsArrivingWithinTheWindowCommitTogether) {
    ScriptedStore store;
    store.gathers = true;
    Config config;
    config.commitGatherReports = 4;
    config.commitGatherMs = 60000;
    Metrics metrics;
    std::vector<Answer> answers(5);
    {
        CommitQueue queue(store, config, metrics);
        for (std::size_t i = 0; i < 4; ++i)
            ASSERT_TRUE(queue.submit(report(std::string(1, static_cast<char>('a' + i))),
                                     [&answers, i](Outcome o, const std::string& r) { answers[i] = Answer{true, o, r}; }));
        ASSERT_TRUE(store.waitEntered());
        ASSERT_TRUE(queue.submit(report("e"), [&answers](Outcome o, const std::string& r) { answers[4] = Answer{true, o, r}; }));
        queue.stop();   // the last one alone: the stop ends its window
    }
    EXPECT_EQ(store.batchSizes, (std::vector<std::size_t>{4, 1}));
    for (const Answer& a : answers) EXPECT_EQ(a.outcome, Outcome::Stored);
}

// The health the queue answers, waited for at most 5 s.
CommitQueue::Health healthOf(CommitQueue& queue) {
    auto answer = std::make_shared<std::promise<CommitQueue::Health>>();
    auto got = answer->get_future();
    queue.health([answer](CommitQueue::Health h) { answer->set_value(h); });
    EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
    return got.get();
}

TEST(CommitQueueHealth, OkUnreadableOrSlowFromTheProbe) {
    Config config;
    config.healthProbeReuseMs = 0;
    Metrics metrics;
    ScriptedStore store;
    CommitQueue queue(store, config, metrics);
    EXPECT_EQ(healthOf(queue), CommitQueue::Health::Ok);
    store.readable = false;
    EXPECT_EQ(healthOf(queue), CommitQueue::Health::Unreadable);

    Config busy;
    busy.healthWaitersMax = 0;
    ScriptedStore other;
    CommitQueue crowded(other, busy, metrics);
    EXPECT_EQ(healthOf(crowded), CommitQueue::Health::Slow) << "no room to wait for a probe";
}

// After a failed commit the store counts as failing until a write commits again: a write
// probe that fails keeps it so, one that commits ends it.
TEST(CommitQueueHealth, CommitFailingUntilAWriteProbeCommits) {
    Config config;
    config.healthProbeReuseMs = 0;
    Metrics metrics;
    ScriptedStore store;
    store.script = {Step::Fail};
    store.writable = false;
    CommitQueue queue(store, config, metrics);
    std::promise<Outcome> done;
    ASSERT_TRUE(queue.submit(report("a"), [&](Outcome o, const std::string&) { done.set_value(o); }));
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), Outcome::Unavailable);

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 5; ++i) {   // each asks for a write probe, which fails
        EXPECT_EQ(healthOf(queue), CommitQueue::Health::CommitFailing);
        std::this_thread::sleep_for(10ms);
    }
    store.writable = true;
    CommitQueue::Health h = CommitQueue::Health::CommitFailing;
    while (h != CommitQueue::Health::Ok && std::chrono::steady_clock::now() < deadline) {
        h = healthOf(queue);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(h, CommitQueue::Health::Ok) << "a write probe that commits ends the failing state";
}

}  // namespace
