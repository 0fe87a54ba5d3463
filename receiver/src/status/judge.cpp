// The status views' colouring rule (judge.h).
#include "status/judge.h"

#include <cstdio>

namespace receiver {
namespace {

// Shares are kept as 0 to 1 and turned into per cent only for the text: 0.125 reads 12.5%.
std::string pct(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", share * 100.0);
    return buf;
}
std::string ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", v);
    return buf;
}

}  // namespace

Judged judgedOf(const StatusRow& row, std::int64_t senders) {
    Judged j;
    const SlotFigures& f = row.figures;
    j.reports = f.reports;
    j.senders = senders;
    // Without reports the shares stay 0; dividing would give NaN, which fails each threshold
    // comparison.
    if (f.reports > 0) {
        const double n = static_cast<double>(f.reports);
        j.lossShare = static_cast<double>(f.withLoss) / n;
        j.failShare = static_cast<double>(f.failed) / n;
        j.lookupShare = static_cast<double>(f.lookupFailed) / n;
    }
    j.p50 = row.p50;
    j.p95 = row.p95;
    j.lookup = row.series.kind == "dns";
    return j;
}

// The larger of the two, not their sum: losses of 0.04 and failures of 0.06 give 0.06.
double badShare(const Judged& j) { return j.lossShare > j.failShare ? j.lossShare : j.failShare; }

Judgement judge(const Judged& now, const std::optional<Judged>& usual, const StatusSettings& settings) {
    Judgement out;
    // out still holds its defaults here, Quiet with no reason. The minimums are asked of now only,
    // so a thin usual level still counts.
    if (now.reports < settings.minReports || now.senders < settings.minSenders) return out;
    const double share = badShare(now);
    const double usualShare = usual ? badShare(*usual) : 0.0;
    // With shareFactor 2 and a usual 5%, the share must reach 10%. A usual share of 0 lets any
    // share pass.
    const bool shareAbove = !usual || share >= settings.shareFactor * usualShare;
    const bool p95Above = now.p95 && (!usual || !usual->p95 || *now.p95 >= settings.p95Factor * *usual->p95);
    const bool shareBad = share * 100.0 >= settings.badSharePct;
    const bool shareWarn = share * 100.0 >= settings.warnSharePct;
    const bool p95Bad = now.p95 && *now.p95 >= settings.badP95Ms;
    const bool p95Warn = now.p95 && *now.p95 >= settings.warnP95Ms;

    std::string why;
    auto say = [&](const std::string& s) { why += (why.empty() ? "" : "；") + s; };
    const std::string usualShareText = usual ? "（平常 " + pct(usualShare) + "）" : "";
    const std::string usualP95Text = usual && usual->p95 ? "（平常 " + ms(*usual->p95) + "）" : "";
    // Each threshold pairs with the factor of its own figure. With badSharePct 20 and shareFactor
    // 2, a share of 25% against a usual 15% misses the 30% it needs, so the share alone gives
    // Amber.
    if ((shareBad && shareAbove) || (p95Bad && p95Above)) {
        out.verdict = Verdict::Red;
    } else if (shareBad || p95Bad || (shareWarn && shareAbove) || (p95Warn && p95Above)) {
        out.verdict = Verdict::Amber;
    } else {
        out.verdict = Verdict::Green;
        return out;
    }
    // The reason names each figure at or past its warn threshold, even one that is no worse than
    // usual.
    if (shareWarn) say((now.lookup ? "查詢失敗 " : "遺失或失敗 ") + pct(share) + usualShareText);
    // p95Warn is true only when now.p95 holds a value, so reading it here is sound.
    if (p95Warn) say("p95 " + ms(*now.p95) + usualP95Text);
    out.reason = why;
    return out;
}

const char* verdictClass(Verdict v) {
    switch (v) {
        case Verdict::Quiet: return "quiet";
        case Verdict::Green: return "green";
        case Verdict::Amber: return "amber";
        case Verdict::Red: return "red";
    }
    return "quiet";
}

const char* verdictText(Verdict v) {
    switch (v) {
        case Verdict::Quiet: return "資料不足";
        case Verdict::Green: return "正常";
        case Verdict::Amber: return "注意";
        case Verdict::Red: return "異常";
    }
    return "資料不足";
}

}  // namespace receiver
