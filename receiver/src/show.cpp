/*
 * Turns one stored report into text for a terminal: the receipt's own data first, then the
 * sender's details and a table of series for each target. The body is validated on each call, and
 * one that does not pass still yields the four receipt lines and a notice. The text grows in a
 * single string, line by line, in the order it is read.
 */
#include "show.h"

#include <cstdio>

#include "log.h"
#include "validation.h"

namespace receiver {
namespace {

// Gives text rather than a number so that a missing value can stand in the same column as "-" and
// is not mistaken for 0.0.
std::string fixed(const std::optional<double>& v) {
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *v);
    return buf;
}

// Control characters typed by a player are shown as "?" so that they cannot move the terminal.
std::string plain(const std::string& s) {
    std::string out;
    // The unsigned type matters: as negative chars, the bytes of UTF-8 text from 0x80 up would
    // pass the < 0x20 test and turn into "?".
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

}  // namespace

std::string showReport(const Stored& stored) {
    std::string out;
    char line[512];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    add("回條編號  %s\n", stored.receipt.c_str());
    add("收到時間  %s（UTC）\n", isoTime(stored.receivedMs).c_str());
    add("來源位址  %s\n", stored.sender.c_str());
    add("程式      %s\n", plain(stored.userAgent).c_str());
    Validation v = validateReport(stored.body);
    if (!v.ok) {
        out += "（內容無法解讀）\n";
        return out;
    }
    const Report& r = v.report;
    add("暱稱      %s\n", plain(r.name).c_str());
    add("備註      %s\n", plain(r.note).c_str());
    add("系統      %s\n", plain(r.os).c_str());
    add("當地時間  %s（UTC%+d:%02d）\n", plain(r.localTime).c_str(), r.tzMinutes / 60, std::abs(r.tzMinutes % 60));
    add("測試時長  %.1f 秒\n", r.durationSec);
    for (const Target& t : r.targets) {
        add("\n目標 %s\n", plain(t.host).c_str());
        if (t.dnsOk)
            add("  DNS  %s（%.1f ms）\n", plain(t.dnsIp).c_str(), t.dnsMs);
        else
            add("  DNS  失敗：%s（%.1f ms）\n", plain(t.dnsErr).c_str(), t.dnsMs);
        add("  %-10s %5s %5s %6s %8s %8s %8s %8s  %s\n", "項目", "送出", "成功", "遺失%", "最小", "平均", "最大",
            "抖動", "錯誤");
        for (const Series& s : t.series) {
            std::string what = s.tcp ? "TCP " + std::to_string(s.port) : std::string("Ping");
            // 20 sent and 19 ok give 5.0; a series with nothing sent shows 0.0 instead of dividing
            // by zero.
            const double loss = s.sent > 0 ? 100.0 * (s.sent - s.ok) / s.sent : 0.0;
            add("  %-10s %5d %5d %6.1f %8s %8s %8s %8s  %s\n", what.c_str(), s.sent, s.ok, loss,
                fixed(s.minMs).c_str(), fixed(s.avgMs).c_str(), fixed(s.maxMs).c_str(), fixed(s.jitterMs).c_str(),
                plain(s.err).c_str());
        }
    }
    return out;
}

}  // namespace receiver
