// The rows of the list's exports: CSV cells quoted and safe from spreadsheet formulas, and
// one JSON object per line with the stored report.
#include "desk/desk_pages.h"

#include <nlohmann/json.hpp>

#include "desk/page_figures.h"
#include "util/clock.h"

namespace receiver {
namespace {

// A spreadsheet takes a cell that starts with one of these for a formula.
std::string csvCell(const std::string& s, bool playerText) {
    std::string v = s;
    if (playerText && !v.empty() && std::string("=+-@\t\r").find(v[0]) != std::string::npos) v = "'" + v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string csvHeader() {
    return "回條編號,收到時間 (UTC),暱稱,備註,系統,玩家當地時間,時區 (分鐘),測量秒數,目標,最大遺失率 (%),有失敗\r\n";
}

std::string csvRow(const DeskRow& r) {
    std::string line;
    line += csvCell(r.receipt, false) + ",";
    line += csvCell(isoTime(r.receivedMs), false) + ",";
    line += csvCell(r.name, true) + ",";
    line += csvCell(r.note, true) + ",";
    line += csvCell(r.os, true) + ",";
    line += csvCell(r.localTime, true) + ",";
    line += csvCell(std::to_string(r.tzMinutes), false) + ",";
    line += csvCell(format("%.1f", r.durationSec), false) + ",";
    line += csvCell(joined(r.hosts, " "), true) + ",";
    line += csvCell(r.worstLoss ? format("%.1f", *r.worstLoss * 100.0) : std::string(), false) + ",";
    line += csvCell(r.failed ? "是" : "否", false) + "\r\n";
    return line;
}

std::string jsonLine(const DeskRow& r, const std::string& storedBody) {
    nlohmann::json j = {{"receipt", r.receipt}, {"received", isoTime(r.receivedMs)}, {"name", r.name},
                        {"note", r.note},       {"os", r.os},                       {"localTime", r.localTime},
                        {"tzMinutes", r.tzMinutes}, {"durationSec", r.durationSec}, {"hosts", r.hosts},
                        {"failed", r.failed}, {"lookupFailed", r.lookupFailed}};
    j["worstLoss"] = r.worstLoss ? nlohmann::json(*r.worstLoss) : nlohmann::json(nullptr);
    nlohmann::json body = nlohmann::json::parse(storedBody, nullptr, false);
    j["report"] = body.is_discarded() ? nlohmann::json(nullptr) : body;
    return dumped(j) + "\n";
}

}  // namespace receiver
