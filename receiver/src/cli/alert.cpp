// `alert add | list | remove | test`: the administrators' webhooks. An address and a signing
// secret are sealed with the key of --alert-key-file before they reach the store, and shown
// only masked; `alert test` queues a test message and delivers it through the sender.
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "alert/event.h"
#include "alert/message.h"
#include "alert/queue.h"
#include "alert/secrets.h"
#include "alert/sender.h"
#include "cli/commands.h"
#include "store/alert_outbox.h"
#include "util/clock.h"

namespace receiver {
namespace {

struct AlertArgs {
    std::string name, url, format, secretFile;
    bool noWait = false;
};

// The limit counts characters, not bytes, so names in Chinese get the full 64. Control characters
// are refused, among them the tab that separates the columns of alert list.
bool plainName(const std::string& name) {
    if (name.empty() || charCount(name) > 64) return false;
    // unsigned char matters: where char is signed, the bytes of non-ASCII text would be negative
    // and be taken for control characters.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// The address itself, or one line of standard input for "-" (off the command line).
bool readUrl(std::string& url) {
    if (url != "-") return true;
    if (!std::getline(std::cin, url)) return false;
    while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
    return true;
}

bool webAddress(const std::string& url) {
    const bool scheme = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    if (!scheme) return false;
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch == 0x7f) return false;
    return maskedUrl(url) != "***";
}

// Returns 1 so that a command can report its error and end in one statement.
int fail(const std::string& what) {
    std::cerr << "corvantis-receiver: " << what << "\n";
    return 1;
}

// Checks all of the input before the store is opened, so a typing mistake changes nothing. The
// arguments come by value because readUrl puts the line it reads in place of "-".
int addAlert(const Config& c, AlertArgs a) {
    AlertFormat format;
    if (!plainName(a.name)) return fail("警報名稱須為 1 到 64 個字，不含控制字元");
    if (!formatOf(a.format, format)) return fail("--format 須為 discord、slack 或 json");
    // readUrl must come first, since webAddress would refuse a bare "-".
    if (!readUrl(a.url) || !webAddress(a.url))
        return fail("--url 須為 http:// 或 https:// 開頭、有主機名稱的網址（用 --url - 可從標準輸入讀入）");
    std::string secret;
    if (!a.secretFile.empty()) {
        std::ifstream in(a.secretFile);
        if (!in) return fail("無法讀取 --secret-file " + a.secretFile);
        std::getline(in, secret);
        while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
        // An empty secret would later be taken for no secret, and the alert would be stored
        // unsigned although a signature was asked for.
        if (secret.empty()) return fail("--secret-file " + a.secretFile + " 的第一行是空的");
    }
    return withStore(c, [&](Store&) {
        // This is where a missing key file is made. Loading comes before the alert is stored, so a
        // key that cannot be read or written leaves no alert behind.
        const AlertKey key = AlertKey::load(c.alert.keyFile, true);
        // An alert without a secret keeps an empty string and not a sealed one: sealing empty text
        // still gives 56 characters, which the sender and the listing would take for a signing
        // secret.
        AlertTarget t{a.name, formatName(format), key.seal(a.url), maskedUrl(a.url),
                      secret.empty() ? std::string() : key.seal(secret), nowMs()};
        // The sealed and masked forms are in t by now, so the plain text held here is overwritten.
        // Doing this any earlier would seal zeros.
        std::fill(a.url.begin(), a.url.end(), '\0');
        std::fill(secret.begin(), secret.end(), '\0');
        auto outbox = openAlertOutbox(c.dataDir, c.database, c.store);
        // A false result is reported as a name already in use: an existing alert is not replaced.
        if (!outbox->addAlert(t)) return fail("已經有名為「" + a.name + "」的警報；要換網址，請先 alert remove " + a.name);
        std::cout << "已新增警報「" << t.name << "」：" << t.format << "，" << t.urlShown
                  << (t.secretSealed.empty() ? "" : "，附簽章") << "\n";
        return 0;
    });
}

// Needs no key file, because the masked address is stored beside the sealed one.
int listAlerts(const Config& c) {
    return withStore(c, [&](Store&) {
        auto outbox = openAlertOutbox(c.dataDir, c.database, c.store);
        const auto alerts = outbox->alerts();
        // The hint goes to standard error, so a script reading standard output gets rows or
        // nothing. An empty list still counts as success.
        if (alerts.empty()) std::cerr << "還沒有警報（用 alert add 新增）\n";
        for (const AlertTarget& t : alerts)
            std::cout << t.name << "\t" << t.format << "\t" << t.urlShown << "\t"
                      << (t.secretSealed.empty() ? "無簽章" : "附簽章") << "\t" << isoTime(t.createdMs) << "\n";
        return 0;
    });
}

int removeAlert(const Config& c, const AlertArgs& a) {
    return withStore(c, [&](Store&) {
        auto outbox = openAlertOutbox(c.dataDir, c.database, c.store);
        if (!outbox->removeAlert(a.name)) return fail("沒有名為「" + a.name + "」的警報");
        std::cout << "已移除警報「" << a.name << "」與它尚未送出的訊息\n";
        return 0;
    });
}

// Turns the message's state into the exit status: 0 when it was sent, 1 when it failed or is still
// waiting.
int said(const OutboxMessage& m) {
    if (m.state == "sent") {
        std::cout << "測試訊息" << m.lastResult << "\n";
        return 0;
    }
    if (m.state == "failed") return fail("測試訊息沒有送達：" + m.lastResult);
    return fail("測試訊息還沒有送達" + (m.lastResult.empty() ? std::string() : "：" + m.lastResult) +
                "；它留在佇列中，執行中的接收器會再試（見 /desk/alerts）");
}

// Queues the test like a real message, then makes one pass on this thread for that message alone.
// If the pass could not claim it, the command watches the outbox for a while to see what becomes
// of it.
int testAlert(const Config& c, const AlertArgs& a) {
    if (const std::string problem = alertSettingsProblem(c.alert); !problem.empty()) return fail(problem);
    return withStore(c, [&](Store&) {
        auto outbox = openAlertOutbox(c.dataDir, c.database, c.store);
        if (!outbox->alert(a.name)) return fail("沒有名為「" + a.name + "」的警報");
        // The key itself is not used here. Without this call a bad key file would show up as a
        // message left waiting, after it had already been queued.
        AlertKey::load(c.alert.keyFile, false);   // a key file that cannot be used is said now
        AlertEvent event;
        event.kind = AlertKind::Test;
        event.alertName = a.name;
        const auto ids = queueEvent(*outbox, event, nowMs());
        // The alert was there a moment ago, so no ids means that it was removed in between.
        if (ids.empty()) return fail("沒有名為「" + a.name + "」的警報");
        const std::int64_t id = ids.front();
        const auto queued = outbox->message(id);
        if (a.noWait) {
            std::cout << "已排入測試訊息 " << id << "（Idempotency-Key " << queued->idempotencyKey()
                      << "），由執行中的接收器送出\n";
            return 0;
        }
        // start() is not called, so no thread is made and runOnce does the work here. There are no
        // metrics to keep in a short command, hence the null.
        AlertSender sender(c.alert, *outbox, nullptr);
        // The id limits the pass to the test message; other due messages stay for the serving
        // receiver.
        const auto tried = sender.runOnce(id);
        // Not claimed: a serving receiver has it, or an earlier message of the alert is waiting.
        const std::int64_t until = nowMs() + c.alert.testWaitMs;
        auto m = outbox->message(id);
        // This runs only when nothing was tried here. After an own attempt the state is already
        // final for this command, even if it is waiting for a retry. With a testWaitMs of 5000 the
        // outbox is looked at about 50 times.
        while (tried.empty() && m && m->state == "waiting" && nowMs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m = outbox->message(id);
        }
        // Removing an alert takes its waiting messages along, so the row can vanish during the
        // wait.
        if (!m) return fail("測試訊息已不在佇列中（警報被移除了？）");
        return said(*m);
    });
}

}  // namespace

// Registers the subcommands and pairs them with their handlers. c is captured by reference and
// must outlive the returned commands.
Commands addAlert(CLI::App& app, Config& c) {
    auto* alert = app.add_subcommand("alert", "Alerts to the administrators' webhooks (Discord, Slack, signed JSON)");
    alert->require_subcommand(1);
    // The options are bound to this object's fields and filled when the command line is parsed,
    // after this function has returned. The handlers' shared pointers keep it alive, and one
    // object is enough because exactly one subcommand runs.
    auto a = std::make_shared<AlertArgs>();
    auto* add = alert->add_subcommand("add", "Add alert NAME posting to a webhook");
    add->add_option("NAME", a->name, "The alert's name")->required();
    add->add_option("--url", a->url, "The webhook's address (a secret: sealed in the store; - reads it from standard input)")
        ->required();
    // CLI11 refuses other words while parsing; the list must agree with the names that formatOf
    // accepts in the handler.
    add->add_option("--format", a->format, "discord, slack or json")->required()->check(CLI::IsMember({"discord", "slack", "json"}));
    add->add_option("--secret-file", a->secretFile, "File whose first line is the secret that signs each message (HMAC-SHA256)");
    auto* list = alert->add_subcommand("list", "The alerts: name, format, address masked, signed or not, when made (UTC)");
    auto* remove = alert->add_subcommand("remove", "Remove alert NAME and its messages still waiting");
    remove->add_option("NAME", a->name)->required();
    auto* test = alert->add_subcommand("test", "Send NAME a test message through the outbox and say whether it arrived");
    test->add_option("NAME", a->name)->required();
    test->add_flag("--no-wait", a->noWait, "Only queue it: the serving receiver delivers it");
    // All four open the same store, so they take the same store and alert settings.
    for (CLI::App* cmd : {add, list, remove, test}) {
        storeOptions(cmd, c);
        addSettings(*cmd, c, kAlertScope);
    }
    return {
        {add, [&c, a] { return addAlert(c, *a); }},
        {list, [&c] { return listAlerts(c); }},
        {remove, [&c, a] { return removeAlert(c, *a); }},
        {test, [&c, a] { return testAlert(c, *a); }},
    };
}

}  // namespace receiver
