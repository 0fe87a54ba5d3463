// The search, report, list and overview pages.
#include "desk/views.h"

#include "desk/desk_pages.h"
#include "desk/list_filters.h"
#include "desk/replies.h"
#include "desk/text.h"
#include "intake/receipts.h"
#include "intake/validation.h"
#include "util/clock.h"

namespace receiver {

// Answers the desk's page requests: a method reads its input, asks the store, fills the page data
// and wraps the rendered template in the common frame. search doubles as the failure page of find
// and report, and find leads to report through a redirect. home, list and overview pass their data
// through noteIndexLag, so their figures carry the same notice. The object holds only references
// and pointers to things that must outlive it; locator and board may be null.
Views::Views(const Config& c, ReportStore& r, DeskQueries& q, const Locator* l, Board* b)
    : config(c), reports(r), queries(q), locator(l), board(b) {}

void noteIndexLag(PageData& d, DeskQueries& queries, const Config& config) {
    const IndexBacklog b = queries.deskIndexBacklog();
    // Nothing is queued, so there is no lag to measure.
    if (!b.oldestQueuedMs) return;
    // Whole seconds, rounded down: 95,400 ms counts as 95. A lag equal to the limit gives no
    // notice yet.
    const std::int64_t lagSec = (nowMs() - *b.oldestQueuedMs) / 1000;
    if (lagSec <= config.deskIndexLagNoticeSec) return;
    d.set("behind", "統計資料落後 " + std::to_string(lagSec) + " 秒，最新的 " + std::to_string(b.pending) +
                        " 份回報尚未計入（仍可用回條編號查到）。");
}

DeskResponse Views::search(const std::optional<DeskSession>& s, int status, const std::string& typed,
                           const std::string& problem) {
    PageData d;
    d.set("typed", typed);
    if (!problem.empty()) d.set("problem", problem);
    return html(status, chrome(s, "查回條", "search"), renderTemplate("search.mustache", d));
}

DeskResponse Views::home(const std::optional<DeskSession>& s, const std::string& banner) {
    PageData d;
    d.set("typed", std::string());
    // The banner goes in as finished HTML without escaping, so whoever renders it must have
    // escaped its texts.
    std::string content = banner + renderTemplate("search.mustache", d);
    Chrome c = chrome(s, "查回條與狀態看板", "search");
    if (board) {
        PageData b = boardPage(*board->snapshot(), config, nowMs());
        noteIndexLag(b, queries, config);
        content += renderTemplate("board.mustache", b);
        c.refreshSec = config.status.boardRefreshSec;
    }
    return html(200, c, content);
}

DeskResponse Views::find(const std::optional<DeskSession>& s, const std::string& typed) {
    const std::string receipt = receiptIn(typed);
    if (receipt.empty())
        return search(s, 404, typed, "這不是回條編號的樣子：回條編號像 VO-7K3QZ-M1X9D。");
    // Looked up before redirecting, so an unknown number brings back the form with the typed text
    // still in it.
    if (!reports.get(receipt)) return search(s, 404, typed, "找不到回條編號 " + receipt + " 的回報。");
    return redirect("/desk/report/" + receipt);
}

DeskResponse Views::report(const std::optional<DeskSession>& s, std::string rest) {
    bool download = false;
    // Requires something before the suffix: "VO-7K3QZ-M1X9D/json" is a download, while "/json"
    // alone goes on as a receipt and is judged by normalizeReceipt.
    if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/json") == 0) {
        download = true;
        rest.resize(rest.size() - 5);
    }
    const std::string receipt = normalizeReceipt(rest);
    auto found = receipt.empty() ? std::nullopt : reports.get(receipt);
    if (!found) return search(s, 404, "", "找不到這個回條編號的回報。");
    // Comes after the lookup, so only a report that exists is redirected, and the suffix is put
    // back to keep a download a download.
    if (receipt != rest) return redirect("/desk/report/" + receipt + (download ? "/json" : ""));
    if (download) {
        DeskResponse r;
        r.contentType = "application/json; charset=utf-8";
        // The body goes out as stored, not parsed and written again. The file name uses the
        // normalised receipt, not the text from the address.
        r.body = found->body;
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + receipt + ".json\"");
        return r;
    }
    // A body that cannot be read as a report gives an empty one: the page then has no targets but
    // still shows the stored fields and the body.
    PageData d = reportPage(*found, readStoredReport(found->body).value_or(Report{}), config);
    return html(200, chrome(s, "回報 " + receipt, "search"), renderTemplate("report.mustache", d));
}

DeskResponse Views::list(const std::optional<DeskSession>& s, const Fields& q) {
    DeskFilter f;
    DeskQuery dq;
    std::string problem;
    std::vector<DeskRow> rows;
    bool more = false;
    // With a bad filter no query runs; the page is still built from f and no rows, and goes out
    // with the problem and status 400.
    if (filterFrom(q, config, f, dq, problem)) {
        // Asks for one row beyond the page to learn whether more follow, without a count: with a
        // page size of 50, a 51st row sets more and is then cut off.
        dq.limit = config.deskPageSize + 1;
        rows = queries.deskList(dq);
        more = rows.size() > static_cast<std::size_t>(config.deskPageSize);
        if (more) rows.resize(static_cast<std::size_t>(config.deskPageSize));
    }
    PageData d = listPage(f, rows, more, config);
    d.set("locationDb", locationText(locator ? locator->info() : LocationInfo{}));
    if (!problem.empty()) d.set("problem", problem);
    noteIndexLag(d, queries, config);
    return html(problem.empty() ? 200 : 400, chrome(s, "最近的回報", "list"), renderTemplate("list.mustache", d));
}

DeskResponse Views::overview(const std::optional<DeskSession>& s, const Fields& q) {
    const OverviewRange range = overviewRange(q, nowMs(), config);
    const std::string& problem = range.problem;
    DeskOverview o;
    // Both ends are dereferenced here, so overviewRange must set them whenever it reports no
    // problem. Otherwise the page is filled with zeros and an empty overview.
    if (problem.empty()) o = queries.deskOverview(*range.fromMs, *range.toMs);
    PageData d = overviewPage(range.from, range.to, range.fromMs.value_or(0), range.toMs.value_or(0), o, config);
    if (!problem.empty()) d.set("problem", problem);
    noteIndexLag(d, queries, config);
    Chrome c = chrome(s, "總覽", "overview");
    // Charts are turned on only when the range was accepted and there are figures to draw from.
    c.charts = problem.empty();
    return html(problem.empty() ? 200 : 400, c, renderTemplate("overview.mustache", d));
}

}  // namespace receiver
