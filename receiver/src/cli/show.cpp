// `show RECEIPT`: one stored report by its receipt number, as a table or as the bytes received.
#include "cli/show.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "intake/receipts.h"
#include "intake/validation.h"
#include "util/clock.h"

namespace receiver {
namespace {

// Looks up one stored report by its receipt number and prints it as the raw body or as a table.
// addShow registers the subcommand, whose callback opens the store through withStore and calls
// showStored; that normalizes the number, fetches the report and, unless --json was given, passes
// it to showReport. showReport parses the stored body anew and builds the text in one string,
// sending the body's own strings through plain. The table's rows go through row, pad and columns,
// which align by terminal width and not by bytes.
std::string fixed(const std::optional<double>& v) {
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *v);
    return buf;
}

// Control characters typed by a player are shown as "?" so that they cannot move the terminal.
std::string plain(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

// Columns on a terminal: East Asian characters take two.
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte alone tells how many bytes to step over, so a character is counted once:
        // "平均" is six bytes, two steps of three, and counts as 4 columns.
        std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        n += len >= 3 ? 2 : 1;
        i += len;
    }
    return n;
}

std::string pad(const std::string& s, std::size_t width, bool right) {
    // A cell wider than its column is kept whole; the comparison also keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t used = columns(s);
    const std::string fill(used < width ? width - used : 0, ' ');
    return right ? fill + s : s + fill;
}

std::string row(const std::vector<std::string>& cells) {
    // One width for each column but the last: the ninth cell, the error text, is appended
    // unpadded. Only the first column is aligned to the left.
    static const std::size_t kWidths[] = {10, 6, 6, 7, 8, 8, 8, 8};
    std::string out = "  ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i < sizeof kWidths / sizeof kWidths[0])
            out += pad(cells[i], kWidths[i], i > 0) + " ";
        else
            out += " " + cells[i];
    }
    return out + "\n";
}

}  // namespace

std::string showReport(const Stored& stored) {
    std::string out;
    char line[512];
    // The arguments go through C varargs, so a std::string has to be passed as c_str().
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    add("回條編號  %s\n", stored.receipt.c_str());
    add("收到時間  %s（UTC）\n", isoTime(stored.receivedMs).c_str());
    add("來源位址  %s\n", stored.sender.c_str());
    add("程式      %s\n", plain(stored.userAgent).c_str());
    const std::optional<Report> read = readStoredReport(stored.body);
    // The lines above come from the store's own record, so they are shown even when the body
    // cannot be read.
    if (!read) {
        out += "（內容無法解讀）\n";
        return out;
    }
    const Report& r = *read;
    add("暱稱      %s\n", plain(r.name).c_str());
    add("備註      %s\n", plain(r.note).c_str());
    add("系統      %s\n", plain(r.os).c_str());
    // The sign is printed apart from the digits: -210 gives UTC-3:30, and -30 gives UTC-0:30,
    // where -30 / 60 alone would lose the minus.
    const int tz = std::abs(r.tzMinutes);
    add("當地時間  %s（UTC%c%d:%02d）\n", plain(r.localTime).c_str(), r.tzMinutes < 0 ? '-' : '+', tz / 60, tz % 60);
    add("測試時長  %.1f 秒\n", r.durationSec);
    for (const Target& t : r.targets) {
        add("\n目標 %s\n", plain(t.host).c_str());
        if (t.dnsOk)
            add("  DNS  %s（%.1f ms）\n", plain(t.dnsIp).c_str(), t.dnsMs);
        else
            add("  DNS  失敗：%s（%.1f ms）\n", plain(t.dnsErr).c_str(), t.dnsMs);
        out += row({"項目", "送出", "成功", "遺失%", "最小", "平均", "最大", "抖動", "錯誤"});
        for (const Series& s : t.series) {
            std::string what = s.tcp ? "TCP " + std::to_string(s.port) : std::string("Ping");
            // Nothing sent counts as no loss, which avoids dividing by zero; 20 sent and 19 ok
            // give 5.0.
            const double loss = s.sent > 0 ? 100.0 * (s.sent - s.ok) / s.sent : 0.0;
            out += row({what, std::to_string(s.sent), std::to_string(s.ok), fixed(loss), fixed(s.minMs),
                        fixed(s.avgMs), fixed(s.maxMs), fixed(s.jitterMs), plain(s.err)});
        }
    }
    return out;
}

namespace {

struct ShowArgs {
    std::string receipt;
    bool asJson = false;
};

int showStored(Store& store, const ShowArgs& a) {
    const std::string canonical = normalizeReceipt(a.receipt);
    // An empty canonical form means the input is no receipt number; the store is not asked, and
    // the user sees the same message as for an unknown one.
    auto found = canonical.empty() ? std::nullopt : store.get(canonical);
    if (!found) {
        std::cerr << "找不到回條編號 " << a.receipt << "\n";
        return 1;
    }
    if (a.asJson)
        std::cout << found->body;   // exactly the bytes received
    else
        std::cout << showReport(*found);
    return 0;
}

}  // namespace

Commands addShow(CLI::App& app, Config& c) {
    auto* show = app.add_subcommand("show", "Print one report by its receipt number");
    // The parser writes into this object and the callback reads it after addShow has returned, so
    // the callback holds a share of it.
    auto a = std::make_shared<ShowArgs>();
    show->add_option("RECEIPT", a->receipt, "The receipt number (VO-XXXXX-XXXXX)")->required();
    show->add_flag("--json", a->asJson, "Print the report's bytes exactly as received instead of the table");
    storeOptions(show, c);
    return {{show, [&c, a] { return withStore(c, [&](Store& store) { return showStored(store, *a); }); }}};
}

}  // namespace receiver
