// Reading and checking the list's filter and the overview's range.
#include "desk/list_filters.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "desk/text.h"
#include "util/query.h"

namespace receiver {

// f takes the fields as typed first, so the page can show a refused form again. The checks do not
// stop at the first problem: a later one replaces the sentence of an earlier. On false dq may be
// half filled.
bool filterFrom(const Fields& q, const Config& config, DeskFilter& f, DeskQuery& dq, std::string& problem) {
    f.from = valueOf(q, "from");
    f.to = valueOf(q, "to");
    f.name = valueOf(q, "name");
    f.note = valueOf(q, "note");
    f.host = valueOf(q, "host");
    f.os = valueOf(q, "os");
    f.loss = !valueOf(q, "loss").empty();
    f.fail = !valueOf(q, "fail").empty();
    f.after = valueOf(q, "after");
    f.afterLoss = valueOf(q, "afterloss");
    f.as = valueOf(q, "as");
    f.country = valueOf(q, "country");
    f.sort = valueOf(q, "sort");
    if (!f.as.empty()) {
        std::string digits = f.as;
        // AS3462, as3462 and 3462 all give 3462; the | 0x20 turns an ASCII capital into its small
        // letter. A bare AS is too short to be stripped and then fails as not being digits.
        if (digits.size() > 2 && (digits[0] | 0x20) == 'a' && (digits[1] | 0x20) == 's') digits.erase(0, 2);
        // At most 10 digits reach stoull, so it cannot throw; the last test then holds the number
        // to 32 bits, 4294967295.
        const bool ok = !digits.empty() && digits.size() <= 10 &&
                        digits.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoull(digits) <= 0xFFFFFFFFULL;
        if (ok)
            dq.asn = static_cast<std::int64_t>(std::stoull(digits));
        else
            problem = "網路（AS 編號）看不懂：要像 AS3462 或 3462。";
    }
    if (!f.country.empty()) {
        const bool ok = f.country.size() == 2 && std::isalpha(static_cast<unsigned char>(f.country[0])) &&
                        std::isalpha(static_cast<unsigned char>(f.country[1]));
        if (ok) {
            // Changed in f as well as in dq, so tw comes back as TW in the form and the links. The
            // cast is needed since toupper is undefined for a negative char.
            for (char& ch : f.country) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            dq.country = f.country;
        } else {
            problem = "國家要是兩個英文字母的代碼，例如 TW。";
        }
    }
    if (f.sort == "loss")
        dq.byLoss = true;
    else if (!f.sort.empty())
        problem = "排序（sort）只能是 loss（遺失最多的在前）或不填（最新的在前）。";
    const std::pair<const char*, const std::string*> texts[] = {
        {"暱稱", &f.name}, {"備註", &f.note}, {"目標主機", &f.host}, {"Windows", &f.os}};
    for (const auto& [label, value] : texts) {
        if (value->size() > kMaxFieldBytes)
            problem = std::string(label) + "的篩選文字太長了（最多 " + std::to_string(kMaxFieldBytes) + " 位元組）。";
        else if (!filterTextOk(*value))
            problem = std::string(label) + "的篩選文字裡有控制字元或不是 UTF-8 的位元組，請重新輸入。";
    }
    if (!f.from.empty()) {
        dq.fromMs = parseFormTime(f.from, config.deskUtcOffsetMin);
        if (!dq.fromMs) problem = "開始時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    }
    if (!f.to.empty()) {
        dq.toMs = parseFormTime(f.to, config.deskUtcOffsetMin);
        if (!dq.toMs) problem = "結束時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    }
    dq.name = f.name;
    dq.note = f.note;
    dq.host = f.host;
    dq.os = f.os;
    dq.onlyLoss = f.loss;
    dq.onlyFailures = f.fail;
    if (!f.after.empty()) {
        std::int64_t ms = 0, id = 0;
        if (!parseCursor(f.after, ms, id)) {
            problem = "頁碼（after）看不懂：要是兩個數字，中間一個點。請從第一頁重新開始。";
        } else {
            dq.beforeMs = ms;
            dq.beforeId = id;
        }
        // Sorted by loss, a page continues from a loss as well as a time and id, so the cursor
        // needs both parameters. byLoss has to be settled before this.
        if (dq.byLoss) {
            char* end = nullptr;
            const double l = std::strtod(f.afterLoss.c_str(), &end);
            // strtod stops at the end of an empty text too, hence the separate test; it also reads
            // inf and nan, which isfinite refuses.
            if (f.afterLoss.empty() || *end != '\0' || !std::isfinite(l))
                problem = "頁碼（afterloss）看不懂。請從第一頁重新開始。";
            else
                dq.beforeLoss = l;
        }
    }
    return problem.empty();
}

OverviewRange overviewRange(const Fields& q, std::int64_t now, const Config& config) {
    return timeRange(q, now, config, config.deskOverviewDefaultHours * 3600000LL, config.deskOverviewMaxDays);
}

// The end is settled first because a default start is counted back from it: 20:00 with a default
// of 24 hours gives 20:00 the day before. An unreadable end leaves both without a value.
OverviewRange timeRange(const Fields& q, std::int64_t now, const Config& config, std::int64_t defaultMs, int maxDays) {
    OverviewRange r;
    r.from = valueOf(q, "from");
    r.to = valueOf(q, "to");
    r.toMs = r.to.empty() ? std::optional<std::int64_t>(now) : parseFormTime(r.to, config.deskUtcOffsetMin);
    if (r.toMs)
        r.fromMs = r.from.empty() ? std::optional<std::int64_t>(*r.toMs - defaultMs)
                                  : parseFormTime(r.from, config.deskUtcOffsetMin);
    // Missing values are tested first, as the later tests read both. A range of exactly maxDays
    // passes.
    if (!r.toMs || !r.fromMs)
        r.problem = "時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    else if (*r.fromMs >= *r.toMs)
        r.problem = "開始時間要早於結束時間。";
    else if (*r.toMs - *r.fromMs > maxDays * 86400000LL)
        r.problem = "一次最多看 " + std::to_string(maxDays) + " 天。";
    // Blank fields are filled with the times used; typed ones stay as typed, readable or not.
    if (r.from.empty() && r.fromMs) r.from = formTime(*r.fromMs, config.deskUtcOffsetMin);
    if (r.to.empty() && r.toMs) r.to = formTime(*r.toMs, config.deskUtcOffsetMin);
    return r;
}

}  // namespace receiver
