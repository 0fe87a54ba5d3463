// Streamed exports of the list: a page of rows per piece, on the export threads.
#include "desk/exports.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "desk/desk_pages.h"
#include "desk/replies.h"
#include "util/log.h"

namespace receiver {

// One export: a page of rows at a time, in the list's order, up to deskExportMaxRows; when
// rows are left at the cap, a last line says so. Holds one of deskExportsAtOnce.
class Exports::Stream : public DeskStream, public std::enable_shared_from_this<Stream> {
public:
    Stream(Exports& exports, DeskQuery query, bool csv)
        : exports_(exports), query_(std::move(query)), csv_(csv), left_(exports.config.deskExportMaxRows) {}
    // The slot counted in start is given back when the last reference to the stream goes, whether
    // the rows ran out, a read failed or the response was dropped half way.
    ~Stream() override { exports_.running--; }

    // The posted work holds a reference to the stream, which keeps it alive if the caller lets go
    // while a page is being read. got is called on the export thread, not on the caller's.
    void pull(std::function<void(std::string piece, bool more)> got) override {
        boost::asio::post(exports_.pool, [self = shared_from_this(), got = std::move(got)] {
            std::string piece;
            const bool more = self->next(piece);
            got(std::move(piece), more);
        });
    }
    bool failed() const override { return failed_; }

private:
    Exports& exports_;
    DeskQuery query_;
    bool csv_;
    int left_;
    std::int64_t written_ = 0;
    bool failed_ = false;

    // Makes the next piece and tells whether to pull again. With a cap of 2500 and pages of 1000
    // the limits are 1000, 1000 and 500; left_ is then 0, and a fourth call looks for one row more
    // to decide on the closing line.
    bool next(std::string& piece) {
        if (exports_.stopping) return false;
        try {
            if (left_ <= 0) {   // at the cap: is anything left?
                query_.limit = 1;
                query_.withBody = false;
                if (!exports_.queries.deskList(query_).empty()) piece = capLine();
                return false;
            }
            query_.limit = std::min(std::max(1, exports_.config.deskExportPageRows), left_);
            const auto rows = exports_.queries.deskList(query_);
            for (const DeskRow& row : rows) piece += csv_ ? csvRow(row) : jsonLine(row, row.body);
            left_ -= static_cast<int>(rows.size());
            written_ += static_cast<std::int64_t>(rows.size());
            // A short page means the store had no more rows, so the export ends without the look
            // past the cap.
            if (static_cast<int>(rows.size()) < query_.limit) return false;
            query_.beforeMs = rows.back().receivedMs;
            query_.beforeId = rows.back().id;
            return true;
        } catch (const std::exception& e) {
            logError("desk export failed after %lld rows: %s", static_cast<long long>(written_), e.what());
            failed_ = true;
            // Appended, so rows already put in this piece stay ahead of the notice.
            piece += csv_ ? "\"# 匯出中斷：資料庫沒有回應，這個檔案不完整。\"\r\n"
                          : "{\"incomplete\":\"匯出中斷：資料庫沒有回應，這個檔案不完整。\"}\n";
            return false;
        }
    }

    std::string capLine() const {
        const std::string text = "匯出到上限 " + std::to_string(exports_.config.deskExportMaxRows) +
                                 " 份就停了：還有更早的回報沒有匯出，請縮小時間範圍再匯出。";
        if (csv_) return "\"# " + text + "\"\r\n";
        return nlohmann::json({{"stopped", text}, {"rows", written_}}).dump() + "\n";
    }
};

Exports::Exports(const Config& c, DeskQueries& q)
    : config(c), queries(q), pool(static_cast<std::size_t>(std::max(1, c.deskExportsAtOnce))) {}

DeskResponse Exports::start(const std::optional<DeskSession>& s, DeskQuery dq, bool csv) {
    // fetch_add gives the count before this export: with 2 allowed, 0 and 1 pass and 2 is refused.
    // Adding first keeps two callers from both taking the last slot; a refusal takes its own count
    // back.
    if (running.fetch_add(1) >= config.deskExportsAtOnce) {
        running--;
        logWarning("desk export refused: %d in progress", config.deskExportsAtOnce);
        DeskResponse r = message(503, s, "匯出忙碌中",
                                 "現在已經有 " + std::to_string(config.deskExportsAtOnce) +
                                     " 個匯出正在進行，請等其中一個完成後再匯出。");
        r.headers.emplace_back("Retry-After", "10");
        return r;
    }
    // The stored report is asked for JSON lines alone; csvRow does not use it.
    dq.withBody = !csv;
    DeskResponse r;
    r.contentType = csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
    r.body = csv ? "\xEF\xBB\xBF" + csvHeader() : std::string();
    r.stream = std::make_shared<Stream>(*this, dq, csv);
    const std::string file = std::string("corvantis-reports.") + (csv ? "csv" : "jsonl");
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
    return r;
}

void Exports::stop() {
    // Raised before the join, so pulls still queued return from next without asking the store.
    if (stopping.exchange(true)) return;
    pool.join();
}

}  // namespace receiver
