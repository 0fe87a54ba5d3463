// The rules both stores follow: the retry rule within a batch, receipts, migrations' log
// lines, the text filters' grams.
#include "store/rules.h"

#include <cstdlib>
#include <map>

#include "intake/receipts.h"
#include "store/schema.h"
#include "util/clock.h"
#include "util/log.h"

namespace receiver {

// Sorts a batch into reports to store and reports answered with an existing receipt, draws
// receipts, and picks what narrows a desk query. All database work goes through the callbacks.
// planRetries fills out for reports stored earlier and leaves the other entries to its caller: the
// fresh ones need receipts before answerCopies runs, since it reads them from out.
RetryPlan planRetries(const std::vector<const Incoming*>& batch,
                      const std::function<std::optional<std::string>(const Incoming&)>& earlier,
                      std::vector<Committed>& out) {
    RetryPlan plan;
    std::map<std::pair<std::string, std::string>, std::size_t> firstInBatch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Incoming& in = *batch[i];
        const auto key = std::make_pair(in.bodyHash, in.sender);
        // The store is asked first, so a report it already holds never becomes the first of its
        // batch.
        if (auto receipt = earlier(in)) {
            out[i] = Committed{std::move(*receipt), true};
        } else if (auto f = firstInBatch.find(key); f != firstInBatch.end()) {
            // For a batch A, B, A: fresh is {0, 1} and copies {(2, 0)}. Further copies also point
            // at 0, never at another copy.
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
        // Tested before drawing, so insert runs at most kReceiptTries times, and not at all when
        // pending starts empty.
        if (attempt == kReceiptTries) throw StoreUnavailable("no free receipt");
        for (std::size_t i : pending) out[i].receipt = newReceipt();
        pending = insert(pending);
    }
}

void logMigration(std::size_t i, std::chrono::steady_clock::time_point started) {
    const auto& names = migrationNames();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    logInfo("store migration %zu (%s) took %lld ms", i + 1, i < names.size() ? names[i].c_str() : "?", ms);
}

DeskNarrowing deskNarrowing(Dialect d, const DeskQuery& q, std::int64_t cap,
                            const std::function<std::vector<SqlRow>(const SqlText&)>& run) {
    DeskNarrowing out;
    if (cap <= 0) return out;
    auto count = [&](const SqlText& t) {
        const std::vector<SqlRow> rows = run(t);
        // No row or a NULL counts as 0, which is below any cap that gets here.
        return rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::strtoll(rows[0][0]->c_str(), nullptr, 10);
    };
    for (const std::string& g : deskFilterGrams(q))
        if (count(deskPostingsSql(g, cap)) < cap) out.grams.push_back(g);
    if (!q.os.empty()) {
        std::vector<std::string> systems;
        for (const SqlRow& row : run(deskSystemsSql(d, q.os)))
            if (!row.empty() && row[0]) systems.push_back(*row[0]);
        // When no system matches, the count is skipped and the empty list is still assigned.
        if (systems.empty() || count(deskSystemPostingsSql(systems, cap)) < cap) out.systems = std::move(systems);
    }
    return out;
}

}  // namespace receiver
