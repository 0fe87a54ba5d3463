// `maintenance add | list | remove`: the maintenance windows during which the incidents'
// evaluator records incidents of the hosts they cover without sending their alerts.
#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "store/incident_store.h"
#include "util/clock.h"

namespace receiver {
namespace {

struct MaintenanceArgs {
    std::string from, to, note;
    std::vector<std::string> hosts;
    std::int64_t id = 0;
};

int fail(const std::string& what) {
    std::cerr << "corvantis-receiver: " << what << "\n";
    return 1;
}

bool plainText(const std::string& s) {
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// Who ran the command, as the window's author.
std::string author() {
    const struct passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_name ? std::string(pw->pw_name) : "uid " + std::to_string(::geteuid());
}

std::string hostsText(const std::vector<std::string>& hosts) {
    if (hosts.empty()) return "所有遊戲主機";
    std::string out;
    for (const auto& h : hosts) out += (out.empty() ? "" : "、") + h;
    return out;
}

int addWindow(Config& c, const MaintenanceArgs& a) {
    Maintenance m;
    if (!parseTime(a.from, m.fromMs)) return fail("--from 的時間看不懂：" + a.from);
    if (!parseTime(a.to, m.toMs)) return fail("--to 的時間看不懂：" + a.to);
    if (m.toMs <= m.fromMs) return fail("--to 要晚於 --from");
    for (const auto& h : a.hosts) {
        if (h.empty() || h.size() > 253 || !plainText(h) || h.find(' ') != std::string::npos)
            return fail("--hosts 裡有看不懂的主機名稱");
        m.hosts.push_back(h);
    }
    if (!plainText(a.note) || a.note.size() > 500) return fail("--note 最多 500 位元組，不含控制字元");
    m.note = a.note;
    m.author = author();
    m.createdMs = nowMs();
    return withStore(c, [&](Store&) {
        auto store = openIncidentStore(c.dataDir, c.database, c.store);
        const auto id = store->addMaintenance(m);
        std::cout << "已新增維護時段 #" << id << "：" << isoTime(m.fromMs) << " 到 " << isoTime(m.toMs) << "，"
                  << hostsText(m.hosts) << "\n";
        return 0;
    });
}

int listWindows(Config& c) {
    return withStore(c, [&](Store&) {
        auto store = openIncidentStore(c.dataDir, c.database, c.store);
        const auto windows = store->maintenance(nowMs(), INT64_MAX);
        if (windows.empty()) std::cerr << "目前與之後都沒有維護時段（用 maintenance add 新增）\n";
        for (const auto& m : windows)
            std::cout << m.id << "\t" << isoTime(m.fromMs) << "\t" << isoTime(m.toMs) << "\t" << hostsText(m.hosts)
                      << "\t" << m.author << "\t" << m.note << "\n";
        return 0;
    });
}

int removeWindow(Config& c, const MaintenanceArgs& a) {
    return withStore(c, [&](Store&) {
        auto store = openIncidentStore(c.dataDir, c.database, c.store);
        if (!store->removeMaintenance(a.id)) return fail("沒有編號 " + std::to_string(a.id) + " 的維護時段");
        std::cout << "已移除維護時段 #" << a.id << "\n";
        return 0;
    });
}

}  // namespace

Commands addMaintenance(CLI::App& app, Config& c) {
    auto* cmd = app.add_subcommand("maintenance", "Maintenance windows: incidents are recorded, their alerts held");
    cmd->require_subcommand(1);
    auto a = std::make_shared<MaintenanceArgs>();
    auto* add = cmd->add_subcommand("add", "Add a window from --from to --to");
    add->add_option("--from", a->from, "When it begins (2026-12-24T20:00:00+08:00, 2026-12-24, or ms)")->required();
    add->add_option("--to", a->to, "When it ends (not included)")->required();
    add->add_option("--hosts", a->hosts, "The game hosts it covers (default: every one)")->delimiter(',');
    add->add_option("--note", a->note, "What the window is for");
    storeOptions(add, c);
    auto* list = cmd->add_subcommand("list", "The windows not yet over: id, from, to (UTC), hosts, author, note");
    storeOptions(list, c);
    auto* remove = cmd->add_subcommand("remove", "Remove the window ID");
    remove->add_option("ID", a->id)->required()->check(CLI::PositiveNumber);
    storeOptions(remove, c);
    return {
        {add, [&c, a] { return addWindow(c, *a); }},
        {list, [&c] { return listWindows(c); }},
        {remove, [&c, a] { return removeWindow(c, *a); }},
    };
}

}  // namespace receiver
