// The one rule by which the status views colour a series' figures against its usual level
// (the status board's rows, the networks page's networks and verdicts): green, amber or red,
// with the reason in words. Pure computation.
#pragma once

#include <optional>
#include <string>

#include "store/status_types.h"
#include "util/config.h"

namespace receiver {

enum class Verdict { Quiet, Green, Amber, Red };   // Quiet: too few reports or senders to judge

// The figures of one series in a window, as the views compare them.
struct Judged {
    std::int64_t reports = 0, senders = 0;
    double lossShare = 0, failShare = 0, lookupShare = 0;   // 0..1 of reports
    std::optional<double> p50, p95;
    bool lookup = false;   // the lookup's own series (dns): its bad share is its failed lookups
};
// A window's row (its senders counted apart).
Judged judgedOf(const StatusRow& row, std::int64_t senders);

// The share of reports that lost something or failed: lookups count their failures,
// echo and connect series their losses and failures.
double badShare(const Judged& j);

struct Judgement {
    Verdict verdict = Verdict::Quiet;
    std::string reason;   // Traditional Chinese, with the figures that decided it; empty when Green
};
// now against usual (none: no usual level, each threshold alone then decides):
// Quiet below settings.minReports reports or minSenders senders; Red when the bad share is at
// or above badSharePct and at least shareFactor times the usual share, or the p95 at or
// above badP95Ms and at least p95Factor times the usual p95; Amber when a bad threshold is
// crossed without its factor, or a warn threshold with it; Green otherwise.
Judgement judge(const Judged& now, const std::optional<Judged>& usual, const StatusSettings& settings);

const char* verdictClass(Verdict v);   // "quiet", "green", "amber", "red" (CSS and JSON)
const char* verdictText(Verdict v);    // 資料不足, 正常, 注意, 異常

}  // namespace receiver
