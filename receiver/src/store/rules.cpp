// The rules both stores follow: the retry rule within a batch, receipts, the overview's tries.
#include "store/rules.h"

#include <map>

#include "intake/receipts.h"
#include "util/clock.h"

namespace receiver {

RetryPlan planRetries(const std::vector<const Incoming*>& batch,
                      const std::function<std::optional<std::string>(const Incoming&)>& earlier,
                      std::vector<Committed>& out) {
    RetryPlan plan;
    std::map<std::pair<std::string, std::string>, std::size_t> firstInBatch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Incoming& in = *batch[i];
        const auto key = std::make_pair(in.bodyHash, in.sender);
        if (auto receipt = earlier(in)) {
            out[i] = Committed{std::move(*receipt), true};
        } else if (auto f = firstInBatch.find(key); f != firstInBatch.end()) {
            plan.copies.emplace_back(i, f->second);
        } else {
            firstInBatch.emplace(key, i);
            plan.fresh.push_back(i);
        }
    }
    return plan;
}

void answerCopies(const RetryPlan& plan, std::vector<Committed>& out) {
    for (const auto& [copy, first] : plan.copies) out[copy] = Committed{out[first].receipt, true};
}

void drawReceipts(std::vector<std::size_t> pending, std::vector<Committed>& out,
                  const std::function<std::vector<std::size_t>(const std::vector<std::size_t>&)>& insert) {
    for (int attempt = 0; !pending.empty(); ++attempt) {
        if (attempt == kReceiptTries) throw StoreUnavailable("no free receipt");
        for (std::size_t i : pending) out[i].receipt = newReceipt();
        pending = insert(pending);
    }
}

DeskOverview overviewInThreeTries(std::int64_t fromMs, std::int64_t toMs, const OverviewRead& read,
                                  const std::function<void(const DeskKeptHours&)>& keep) {
    const DeskKeptHours kept = deskKeptHours(fromMs, toMs, nowMs());
    if (auto o = read(kept)) return *o;
    keep(kept);
    if (auto o = read(kept)) return *o;
    return *read(DeskKeptHours{});   // changed again meanwhile
}

}  // namespace receiver
