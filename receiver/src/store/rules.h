// The rules both stores follow, written once: receipts and their redraw, the retry rule
// within a batch, the summary columns of a stored report, the migrations' log lines and the
// choice of grams for the desk's text filters.
// Each store supplies only its own SQL through the callbacks; nothing here blocks or locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intake/incoming.h"
#include "store/desk_sql.h"
#include "store/desk_types.h"
#include "store/store.h"

namespace receiver {

// The retry rule's rows: each commit removes those older than kRecentMarginMs before its
// dedupSinceMs (the clocks of receivers sharing a database may differ a little), at most
// recentForgetLimit of them, a few more than it adds: the table keeps to the recent reports
// without one commit doing all of a long pause's.
constexpr std::int64_t kRecentMarginMs = 3600 * 1000;
inline std::int64_t recentForgetLimit(std::size_t batchSize) { return static_cast<std::int64_t>(2 * batchSize + 256); }

// How a batch is stored under the retry rule. A report whose body came from the same sender
// within the window has the earlier receipt (duplicate, filled in by planRetries); of two or
// more copies within the batch the first is stored and the others take its receipt
// (answerCopies, once the first has one); the rest are fresh, in batch order.
struct RetryPlan {
    std::vector<std::size_t> fresh;                             // indices into the batch
    std::vector<std::pair<std::size_t, std::size_t>> copies;    // (copy, its first in the batch)
};
// earlier: the earliest receipt the store keeps for the report's body and sender within the
// window, or nothing. out has the batch's size.
RetryPlan planRetries(const std::vector<const Incoming*>& batch,
                      const std::function<std::optional<std::string>(const Incoming&)>& earlier,
                      std::vector<Committed>& out);
void answerCopies(const RetryPlan& plan, std::vector<Committed>& out);

// A new receipt for each report at pending (indices into out), drawn again for those whose
// receipt another report holds already: insert stores the reports at the indices it is given,
// their receipts drawn in out, and returns the ones it could not store because their receipt
// was taken. Throws StoreUnavailable ("no free receipt") after kReceiptTries draws, and
// whatever insert throws.
constexpr int kReceiptTries = 8;
void drawReceipts(std::vector<std::size_t> pending, std::vector<Committed>& out,
                  const std::function<std::vector<std::size_t>(const std::vector<std::size_t>&)>& insert);

// The columns of a stored report's summary (reports as r), in the order summaryFrom reads them.
constexpr const char* kSummaryColumns =
    "r.id, r.receipt, r.received_ms, r.sender, r.user_agent, r.name, r.note, r.os, r.local_time,"
    " r.tz_minutes, r.duration_sec";
constexpr int kSummaryColumnCount = 11;   // the next column of a row is at this index

// A summary from a row of kSummaryColumns; cells answers i64(col), text(col) and f64(col).
template <class Cells>
Stored summaryFrom(Cells& cells) {
    Stored r;
    r.id = cells.i64(0);
    r.receipt = cells.text(1);
    r.receivedMs = cells.i64(2);
    r.sender = cells.text(3);
    r.userAgent = cells.text(4);
    r.name = cells.text(5);
    r.note = cells.text(6);
    r.os = cells.text(7);
    r.localTime = cells.text(8);
    r.tzMinutes = static_cast<int>(cells.i64(9));
    r.durationSec = cells.f64(10);
    return r;
}

// A network's kind as report_summaries.net_kind keeps it ("known", "inside", "unknown"), and
// back (any other text: Unknown).
const char* netKindColumn(NetworkKind kind);
NetworkKind netKindFrom(const std::string& text);
// The network of a summary row's asn (nullopt: NULL), as_name, country and net_kind.
Network networkFrom(std::optional<std::int64_t> asn, std::string asName, std::string country, const std::string& kind);

// The log line of migration i (0-based), begun at started: its number, name and time taken.
void logMigration(std::size_t i, std::chrono::steady_clock::time_point started);

// How the desk's list narrows the query's text filters: by the grams found in fewer than cap
// reports, and by the systems the system filter matches when fewer than cap reports have
// them (run answers the rows of deskPostingsSql, deskSystemsSql, deskSystemPostingsSql).
// Nothing, and the list reads the reports newest first, when all of them are that common
// (such a text fills a page at once) or cap is 0.
DeskNarrowing deskNarrowing(Dialect d, const DeskQuery& q, std::int64_t cap,
                            const std::function<std::vector<SqlRow>(const SqlText&)>& run);

}  // namespace receiver
