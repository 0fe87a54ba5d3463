// The desk's pages: the data each template gets (report_page.cpp, list_page.cpp,
// overview_page.cpp), the rendering with escaping and the desk's times (desk_pages.cpp), and
// the exports' rows (export_rows.cpp).
#pragma once

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/config.h"
#include "intake/report.h"
#include "store/store.h"
#include "status/board.h"

namespace receiver {

// Any thread; nothing here blocks or asks the store. Rendering throws std::runtime_error
// for a template that is missing or malformed (a fault of the build).

using PageData = kainjow::mustache::data;

// Renders a template of web/templates; every {{value}} is escaped for HTML.
std::string renderTemplate(const std::string& name, const PageData& data);

// The whole page: the layout around the content. user empty: signed out (no menu).
struct Chrome {
    std::string title;
    std::string user;
    std::string csrf;
    std::string nav;           // "search", "list", "overview", "networks", "charts", "alerts"
    bool charts = false;       // Chart.js and the page's script
    std::string script;        // with charts: the page's script (empty: desk.js)
    int refreshSec = 0;        // > 0: the page reloads itself after as many seconds
};
std::string renderPage(const Chrome& chrome, const std::string& content);

// Times as the desk shows them ("2026-12-24 20:19:28") and reads them from a form
// ("2026-12-24T20:19"), in the desk's offset from UTC.
std::string deskTime(std::int64_t ms, int offsetMin);
std::string formTime(std::int64_t ms, int offsetMin);
std::optional<std::int64_t> parseFormTime(const std::string& text, int offsetMin);
std::string offsetText(int minutes);   // "UTC+08:00"

PageData reportPage(const Stored& stored, const Report& report, const Config& config);

// The list's filter as it appears in the form and in links.
struct DeskFilter {
    std::string from, to, name, note, host, os;
    std::string as, country;   // the sender's network: "AS3462" or "3462"; "TW"
    std::string sort;          // "loss": worst loss first; empty: newest first
    bool loss = false, fail = false;
    std::string after;         // the cursor
    std::string afterLoss;     // with sort=loss: the cursor's worst loss
};
std::string filterQuery(const DeskFilter& f, bool withCursor);
// The sender's network as the list and the report show it: "AS3462 名稱 · TW", 內網, 未知, or
// "—" for a report not yet indexed. Plain text (the templates escape it).
std::string networkText(const std::optional<Network>& n);
// The list's foot: 「位置資料庫：PATH（YYYY-MM-DD）」 (the database's own date, UTC), or
// 「未載入位置資料庫」 (with why, when a read failed).
std::string locationText(const LocationInfo& info);
PageData listPage(const DeskFilter& filter, const std::vector<DeskRow>& rows, bool more, const Config& config);

PageData overviewPage(const std::string& from, const std::string& to, std::int64_t fromMs, std::int64_t toMs,
                      const DeskOverview& o, const Config& config);

// The status board below the receipt search on the desk's home page (board.mustache), as it
// was at b.madeMs, seen at nowMs.
PageData boardPage(const BoardSnapshot& b, const Config& config, std::int64_t nowMs);

// Exports of the list: CSV with a byte-order mark, and one JSON object per line.
std::string csvHeader();
std::string csvRow(const DeskRow& row);
std::string jsonLine(const DeskRow& row, const std::string& storedBody);

}  // namespace receiver
