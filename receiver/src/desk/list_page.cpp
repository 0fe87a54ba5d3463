// The list page's data: the filter in its form and links, a page of rows, and the links to
// the next page and the exports.
#include "desk/desk_pages.h"

#include <cstdio>

#include "desk/page_figures.h"
#include "desk/request_fields.h"
#include "desk/text.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;

// The first maxChars characters of UTF-8 text, with "…" when it was longer.
std::string shortened(const std::string& s, std::size_t maxChars) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        // The cut falls on the first byte of the character after the last one kept, so no
        // character is split. 備註欄 with maxChars 2 stops at byte 6 and gives 備註…; with maxChars 3
        // it comes back whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) return s.substr(0, i) + "…";
            ++chars;
        }
    }
    return s;
}

}  // namespace

// Empty values are left out, so a blank filter gives an empty text and listPage adds the ? only
// when something follows. Without the cursor the link starts at the first row, as the exports and
// the first-page link need.
std::string filterQuery(const DeskFilter& f, bool withCursor) {
    std::string q;
    auto add = [&](const char* key, const std::string& value) {
        if (value.empty()) return;
        q += (q.empty() ? "" : "&") + std::string(key) + "=" + percentEncoded(value, false);
    };
    add("from", f.from);
    add("to", f.to);
    add("name", f.name);
    add("note", f.note);
    add("host", f.host);
    add("os", f.os);
    add("as", f.as);
    add("country", f.country);
    add("sort", f.sort);
    if (f.loss) add("loss", "1");
    if (f.fail) add("fail", "1");
    if (withCursor) {
        add("after", f.after);
        add("afterloss", f.afterLoss);
    }
    return q;
}

// A known network reads like "AS3462 名稱 · TW", each separator written only when something stands
// before it; one with none of the three parts reads as unknown.
std::string networkText(const std::optional<Network>& n) {
    if (!n) return "—";
    if (n->kind != NetworkKind::Known) return networkKindText(n->kind);
    std::string out;
    if (n->asn) out = "AS" + std::to_string(n->asn);
    if (!n->asName.empty()) out += (out.empty() ? "" : " ") + visibleText(n->asName);
    if (!n->country.empty()) out += (out.empty() ? "" : " · ") + visibleText(n->country);
    return out.empty() ? std::string(networkKindText(NetworkKind::Unknown)) : out;
}

// A createdAt of 0 or less means no database is loaded, and the problem is told if there is one.
// It is in seconds while deskTime takes milliseconds, hence the factor; the offset 0 gives UTC.
std::string locationText(const LocationInfo& info) {
    if (info.createdAt <= 0)
        return info.problem.empty() ? std::string("未載入位置資料庫") : "未載入位置資料庫（" + visibleText(info.problem) + "）";
    return "位置資料庫：" + visibleText(info.file) + "（" + deskTime(info.createdAt * 1000, 0).substr(0, 10) + "）";
}

PageData listPage(const DeskFilter& f, const std::vector<DeskRow>& rows, bool more, const Config& c) {
    PageData d;
    d.set("from", f.from);
    d.set("to", f.to);
    d.set("name", f.name);
    d.set("note", f.note);
    d.set("host", f.host);
    d.set("os", f.os);
    d.set("as", f.as);
    d.set("country", f.country);
    d.set("byLoss", f.sort == "loss");
    d.set("loss", f.loss);
    d.set("fail", f.fail);
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("exportMax", std::to_string(c.deskExportMaxRows));
    List out;
    for (const DeskRow& r : rows) {
        PageData row;
        row.set("receipt", r.receipt);
        row.set("received", deskTime(r.receivedMs, c.deskUtcOffsetMin));
        // Shortened here, whole on hover (and on the report page).
        const std::string hosts = joined(r.hosts, "、");
        // Cut first and made visible after, so the 40 counts characters of the text as received.
        row.set("name", visibleText(shortened(r.name, 40)));
        row.set("nameFull", visibleText(r.name));
        row.set("note", visibleText(shortened(r.note, 40)));
        row.set("noteFull", visibleText(r.note));
        row.set("os", visibleText(shortened(r.os, 40)));
        row.set("osFull", visibleText(r.os));
        row.set("hosts", visibleText(shortened(hosts, 60)));
        row.set("hostsFull", visibleText(hosts));
        if (r.lookupFailed) {   // a host not reached at all: no figure to show as its loss
            row.set("loss", "DNS 失敗");
            row.set("lossClass", "bad");
        } else if (r.worstLoss) {
            row.set("loss", pctText(*r.worstLoss));
            // The loss is held as a share and the two limits are in percent: 0.035 is compared as
            // 3.5.
            row.set("lossClass", level(*r.worstLoss * 100.0, c.deskLossWarnPct, c.deskLossBadPct));
        } else {
            row.set("loss", "—");
            row.set("lossClass", "none");
        }
        row.set("failed", r.failed);
        row.set("sender", visibleText(r.sender));
        row.set("network", networkText(r.network));
        out.push_back(row);
    }
    d.set("rows", out);
    d.set("empty", rows.empty());
    const std::string base = filterQuery(f, false);
    d.set("csv", "/desk/export.csv" + (base.empty() ? "" : "?" + base));
    d.set("jsonl", "/desk/export.jsonl" + (base.empty() ? "" : "?" + base));
    // The cursor is taken from the last row, so there is no next link without one.
    if (more && !rows.empty()) {
        DeskFilter next = f;
        // Read back by parseCursor in filterFrom: the last row's time, a dot and its id, which
        // tells apart rows received in the same millisecond.
        next.after = std::to_string(rows.back().receivedMs) + "." + std::to_string(rows.back().id);
        if (f.sort == "loss") {
            char l[40];
            // 17 significant digits bring a double back exactly, so the next page starts from the
            // same loss and not a rounded one. A row without a loss is written as -1, below any
            // real share.
            std::snprintf(l, sizeof l, "%.17g", rows.back().worstLoss.value_or(-1));
            next.afterLoss = l;
        }
        d.set("next", "/desk/list?" + filterQuery(next, true));
    }
    // Set whenever this page was reached by a cursor.
    if (!f.after.empty()) d.set("first", "/desk/list" + (base.empty() ? "" : "?" + base));
    return d;
}

}  // namespace receiver
