// Reading and checking the list's filter and the overview's range.
#include "desk/list_filters.h"

#include <utility>

#include "desk/text.h"
#include "util/query.h"

namespace receiver {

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
    }
    return problem.empty();
}

OverviewRange overviewRange(const Fields& q, std::int64_t now, const Config& config) {
    OverviewRange r;
    r.from = valueOf(q, "from");
    r.to = valueOf(q, "to");
    r.toMs = r.to.empty() ? std::optional<std::int64_t>(now) : parseFormTime(r.to, config.deskUtcOffsetMin);
    if (r.toMs)
        r.fromMs = r.from.empty() ? std::optional<std::int64_t>(*r.toMs - config.deskOverviewDefaultHours * 3600000LL)
                                  : parseFormTime(r.from, config.deskUtcOffsetMin);
    if (!r.toMs || !r.fromMs)
        r.problem = "時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    else if (*r.fromMs >= *r.toMs)
        r.problem = "開始時間要早於結束時間。";
    else if (*r.toMs - *r.fromMs > config.deskOverviewMaxDays * 86400000LL)
        r.problem = "一次最多看 " + std::to_string(config.deskOverviewMaxDays) + " 天。";
    if (r.from.empty() && r.fromMs) r.from = formTime(*r.fromMs, config.deskUtcOffsetMin);
    if (r.to.empty() && r.toMs) r.to = formTime(*r.toMs, config.deskUtcOffsetMin);
    return r;
}

}  // namespace receiver
