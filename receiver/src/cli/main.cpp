// corvantis-receiver: keeps the players' reports and answers each with a receipt.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

#include "util/config.h"
#include "util/metrics.h"
#include "intake/receipts.h"
#include "http/server.h"
#include "cli/show.h"
#include "store/store.h"
#include "util/tokens.h"
#include "intake/validation.h"
#include "commit/commit_queue.h"
#include "desk/passwords.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace receiver;

namespace {

// serve makes a missing store (and bulk-load, which fills one for measurements); the other
// subcommands refuse a --data folder or a database without one unless given --create.
bool createStore = false;

void storeOptions(CLI::App* cmd, Config& c, bool makes = false) {
    cmd->add_option("--data", c.dataDir,
                    makes ? "Folder of the SQLite file reports.db (created when missing)"
                          : "Folder of the SQLite file reports.db")
        ->capture_default_str();
    if (!makes)
        cmd->add_flag("--create", createStore,
                      "Make the store when --data (or --database) has none yet; without it a missing store "
                      "is refused, so that a mistyped folder makes nothing");
    cmd->add_option("--database", c.database,
                    "postgresql://... keeps the reports in PostgreSQL instead (also from the environment "
                    "variable CORVANTIS_DATABASE, which keeps a password off the command line)")
        ->envname("CORVANTIS_DATABASE");
}

int withStore(const Config& c, const std::function<int(Store&)>& fn, OpenOptions options = OpenOptions{false, false}) {
    options.create = options.create || createStore;
    try {
        auto store = openStore(c.dataDir, c.database, c.store, options);
        return fn(*store);
    } catch (const std::exception& e) {
        std::cerr << "corvantis-receiver: " << e.what() << "\n";
        return 1;
    }
}

// Copies of one report, each with its own nickname (the file's, cut to make room, then
// "#" and the copy's number), so that every copy is a body of its own with its own hash, as
// real players' reports are; each copy is validated like a posted one.
int bulkLoad(Store& store, const std::string& file, long long count, double days) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Validation v = validateReport(body);
    if (!v.ok) {
        std::cerr << "corvantis-receiver: " << file << " is not a version-1 report\n";
        return 1;
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body);
    std::string name = v.report.name;
    constexpr std::size_t kNameBytes = 127 - 12;   // room for "#" and the copy's number
    if (name.size() > kNameBytes) {
        name.resize(kNameBytes);
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    const std::int64_t now = nowMs();
    const auto span = static_cast<std::int64_t>(days * 86400000.0);
    constexpr long long kBatch = 2000;
    std::uint64_t seed = 0;
    randomBytes(&seed, sizeof seed);
    for (long long done = 0; done < count;) {
        std::vector<Incoming> owned;
        owned.reserve(static_cast<std::size_t>(std::min(kBatch, count - done)));
        for (long long i = 0; i < kBatch && done < count; ++i, ++done) {
            doc["name"] = name + "#" + std::to_string(done + 1);
            std::string copyBody = doc.dump();
            Validation copy = validateReport(copyBody);
            if (!copy.ok) {
                std::cerr << "corvantis-receiver: a copy of " << file << " is not a version-1 report\n";
                return 1;
            }
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::int64_t receivedMs =
                span > 0 ? now - static_cast<std::int64_t>((seed >> 16) % static_cast<std::uint64_t>(span)) : now;
            owned.push_back(makeIncoming(std::move(copyBody), std::move(copy.report), "192.0.2." + std::to_string(done % 250 + 1),
                                         "Corvantis/1.0", receivedMs));
        }
        std::vector<const Incoming*> batch;
        for (const Incoming& report : owned) batch.push_back(&report);
        store.commit(batch, 0);
    }
    std::cout << count << "\n";
    return 0;
}

// A password from the terminal without echo (asked twice when confirm), or one line of
// standard input when that is not a terminal; never from the command line.
bool readPassword(bool confirm, std::string& out) {
    auto line = [](std::string& to) {
        to.clear();
        if (!std::getline(std::cin, to)) return false;
        if (!to.empty() && to.back() == '\r') to.pop_back();
        return true;
    };
    if (!isatty(STDIN_FILENO)) {
        if (!line(out) || out.empty()) {
            std::cerr << "corvantis-receiver: no password on standard input\n";
            return false;
        }
        return true;
    }
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string again;
    std::cerr << "密碼：" << std::flush;
    bool ok = line(out);
    std::cerr << "\n";
    if (ok && confirm) {
        std::cerr << "再輸入一次：" << std::flush;
        ok = line(again);
        std::cerr << "\n";
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!ok || out.empty()) {
        std::cerr << "corvantis-receiver: no password given\n";
        return false;
    }
    if (confirm && again != out) {
        std::cerr << "corvantis-receiver: the two passwords differ\n";
        return false;
    }
    return true;
}

// Characters (UTF-8 code points), not bytes.
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

std::string utcText(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (c < 0x21 || c == 0x7f) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the receiver makes (the store, its log, the port file) is its user's alone.
    ::umask(077);
    Config c;
    CLI::App app{"corvantis-receiver: keeps the reports of Corvantis and answers each with a receipt number"};
    app.require_subcommand(1);

    auto* serveCmd = app.add_subcommand("serve", "Receive reports over HTTP or HTTPS");
    storeOptions(serveCmd, c, true);
    serveCmd->add_option("--listen", c.listen, "ADDRESS:PORT to listen on ([::1]:8080 for IPv6, :8080 for all)")
        ->capture_default_str();
    serveCmd->add_option("--tls-cert", c.tlsCert, "PEM certificate chain: serve HTTPS (with --tls-key)");
    serveCmd->add_option("--tls-key", c.tlsKey, "PEM private key of --tls-cert");
    serveCmd->add_option("--trusted-proxy", c.trustedProxies,
                         "CIDR of a reverse proxy whose X-Forwarded-For names the sender (repeatable)");
    serveCmd->add_option("--keep-days", c.keepDays, "Remove reports older than this many days")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    serveCmd->add_option("--upload-path", c.uploadPath, "Path of the upload (the UploadUrl of the players)")
        ->capture_default_str();
    serveCmd->add_option("--max-body", c.maxBodyBytes, "Largest report in bytes; larger ones get 413")
        ->capture_default_str();
    serveCmd->add_option("--max-connections", c.maxConnections, "Open connections at most")->capture_default_str();
    serveCmd->add_option("--max-connections-per-address", c.maxConnectionsPerAddress,
                         "Open connections from one address (IPv6: one /64) at most; a --trusted-proxy is exempt "
                         "(0: no such cap)")->capture_default_str();
    serveCmd->add_option("--request-timeout", c.requestTimeoutMs,
                         "Milliseconds in which a request must arrive completely")->capture_default_str();
    serveCmd->add_option("--idle-timeout", c.idleTimeoutMs,
                         "Milliseconds a kept-alive connection may wait for its next request")->capture_default_str();
    serveCmd->add_option("--rate", c.ratePerMinute, "Uploads per minute per sender address (0: no limit)")
        ->capture_default_str();
    serveCmd->add_option("--burst", c.rateBurst, "Uploads one address may send at once")->capture_default_str();
    serveCmd->add_option("--threads", c.ioThreads, "Network threads")->capture_default_str()->check(CLI::Range(1, 64));
    serveCmd->add_option("--max-queue", c.maxQueue, "Reports waiting for their commit before 503")
        ->capture_default_str();
    serveCmd->add_option("--commit-threads", c.store.commitThreads,
                         "PostgreSQL: transactions committing at once (SQLite has one writer)")
        ->capture_default_str()->check(CLI::Range(1, 64));
    serveCmd->add_option("--port-file", c.portFile, "Write the bound port there (for --listen ...:0)");
    serveCmd->add_option("--desk-session", c.deskSessionSec, "Seconds a sign-in to the desk lasts")
        ->capture_default_str()->check(CLI::Range(60, 30 * 86400));
    serveCmd->add_option("--desk-utc-offset", c.deskUtcOffsetMin,
                         "Minutes east of UTC in which the desk shows and reads times (480: UTC+8)")
        ->capture_default_str()->check(CLI::Range(-720, 840));
    serveCmd->add_option("--desk-loss-warn", c.deskLossWarnPct, "Loss in % above which the desk marks a series amber")
        ->capture_default_str();
    serveCmd->add_option("--desk-loss-bad", c.deskLossBadPct, "Loss in % above which the desk marks a series red")
        ->capture_default_str();
    serveCmd->add_option("--desk-avg-warn", c.deskAvgWarnMs, "Average in ms above which it is amber")
        ->capture_default_str();
    serveCmd->add_option("--desk-avg-bad", c.deskAvgBadMs, "Average in ms above which it is red")->capture_default_str();
    serveCmd->add_option("--desk-jitter-warn", c.deskJitterWarnMs, "Jitter in ms above which it is amber")
        ->capture_default_str();
    serveCmd->add_option("--desk-jitter-bad", c.deskJitterBadMs, "Jitter in ms above which it is red")
        ->capture_default_str();
    serveCmd->add_option("--desk-exports", c.deskExportsAtOnce, "Desk exports in progress at once; more get 503")
        ->capture_default_str()->check(CLI::Range(1, 64));
    serveCmd->add_option("--desk-export-max-rows", c.deskExportMaxRows, "Rows of one desk export at most")
        ->capture_default_str()->check(CLI::Range(1, 100000000));

    auto* token = app.add_subcommand("token", "Administrators' tokens for reading the reports");
    token->require_subcommand(1);
    std::string tokenName;
    bool tokenReplace = false, tokenOld = false;
    auto* tokenCreate = token->add_subcommand("create", "Make a token NAME and print it (shown only this once)");
    tokenCreate->add_option("NAME", tokenName, "Who or what uses the token")->required();
    tokenCreate->add_flag("--replace", tokenReplace,
                          "NAME has a token already: make a new one beside it (the old one keeps working until "
                          "token revoke NAME --old)");
    storeOptions(tokenCreate, c);
    auto* tokenRevoke = token->add_subcommand("revoke", "Revoke every token of NAME");
    tokenRevoke->add_option("NAME", tokenName)->required();
    tokenRevoke->add_flag("--old", tokenOld, "Revoke NAME's earlier tokens only, keeping the newest (a rotation's end)");
    storeOptions(tokenRevoke, c);
    auto* tokenList = token->add_subcommand("list", "The tokens: name and when each was made (UTC)");
    storeOptions(tokenList, c);

    auto* user = app.add_subcommand("user", "Administrators of the desk (web pages under /desk/)");
    user->require_subcommand(1);
    std::string userName;
    auto* userAdd = user->add_subcommand("add", "Make the administrator NAME; the password is read from the "
                                                "terminal (or one line of standard input)");
    userAdd->add_option("NAME", userName, "The name to sign in with")->required();
    storeOptions(userAdd, c);
    auto* userPasswd = user->add_subcommand("passwd", "Set a new password for NAME (ends NAME's sessions)");
    userPasswd->add_option("NAME", userName)->required();
    storeOptions(userPasswd, c);
    auto* userRemove = user->add_subcommand("remove", "Remove the administrator NAME (ends NAME's sessions)");
    userRemove->add_option("NAME", userName)->required();
    storeOptions(userRemove, c);
    auto* userList = user->add_subcommand("list", "Names of the administrators");
    storeOptions(userList, c);

    auto* show = app.add_subcommand("show", "Print one report by its receipt number");
    std::string receipt;
    bool asJson = false;
    show->add_option("RECEIPT", receipt, "The receipt number (VO-XXXXX-XXXXX)")->required();
    show->add_flag("--json", asJson, "Print the report's bytes exactly as received instead of the table");
    storeOptions(show, c);

    auto* prune = app.add_subcommand("prune", "Remove reports older than --keep-days now");
    prune->add_option("--keep-days", c.keepDays)->capture_default_str()->check(CLI::Range(1, 100000));
    storeOptions(prune, c);

    auto* bulk = app.add_subcommand("bulk-load", "Store COUNT copies of a report file (for measurements)");
    std::string bulkFile;
    long long bulkCount = 0;
    double bulkDays = 30;
    bulk->add_option("FILE", bulkFile, "A version-1 report")->required()->check(CLI::ExistingFile);
    bulk->add_option("COUNT", bulkCount, "How many")->required()->check(CLI::Range(1LL, 100000000LL));
    bulk->add_option("--days", bulkDays, "Spread the received times over the last DAYS days (a fraction too)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 36500.0));
    storeOptions(bulk, c, true);

    CLI11_PARSE(app, argc, argv);

    if (serveCmd->parsed()) {
        return withStore(c, [&](Store& store) {
            Metrics metrics;
            CommitQueue commits(store, c, metrics);
            return serve(c, store, commits, metrics);
        }, OpenOptions{true, true});
    }
    if (tokenCreate->parsed()) {
        return withStore(c, [&](Store& store) {
            const std::string t = newToken();
            if (!store.addToken(tokenName, sha256Hex(t), nowMs(), tokenReplace)) {
                std::cerr << "corvantis-receiver: 已經有名為「" << tokenName << "」的權杖，沒有做新的。要換新的權杖，"
                             "請用 token create " << tokenName << " --replace（舊的仍然有效），讓工具改用新的之後，"
                             "再用 token revoke " << tokenName << " --old 撤銷舊的\n";
                return 1;
            }
            std::cout << t << "\n";
            std::cerr << "token \"" << tokenName << "\" made; it is not shown again\n";
            return 0;
        });
    }
    if (tokenRevoke->parsed()) {
        return withStore(c, [&](Store& store) {
            const auto names = store.tokenNames();
            const bool known = std::find(names.begin(), names.end(), tokenName) != names.end();
            const int n = known ? store.revokeToken(tokenName, tokenOld) : 0;
            if (!known) {
                std::cerr << "corvantis-receiver: no token named \"" << tokenName << "\"\n";
                return 1;
            }
            std::cerr << n << " token(s) of \"" << tokenName << "\" revoked\n";
            return 0;
        });
    }
    if (tokenList->parsed()) {
        return withStore(c, [&](Store& store) {
            for (const TokenInfo& t : store.tokens()) std::cout << t.name << "\t" << utcText(t.createdMs) << "\n";
            return 0;
        });
    }
    if (userAdd->parsed() || userPasswd->parsed()) {
        if (!validUserName(userName)) {
            std::cerr << "corvantis-receiver: a name is 1 to 64 printable characters without spaces\n";
            return 1;
        }
        return withStore(c, [&](Store& store) {
            const bool adding = userAdd->parsed();
            if (adding && store.userPasswordHash(userName)) {
                std::cerr << "corvantis-receiver: there is already an administrator \"" << userName << "\"\n";
                return 1;
            }
            if (!adding && !store.userPasswordHash(userName)) {
                std::cerr << "corvantis-receiver: no administrator named \"" << userName << "\"\n";
                return 1;
            }
            std::string password;
            if (!readPassword(isatty(STDIN_FILENO), password)) return 1;
            if (characters(password) < c.deskPasswordMinChars) {
                std::cerr << "corvantis-receiver: 密碼太短：至少要 " << c.deskPasswordMinChars
                          << " 個字元（中文字、英文字母、數字或符號都算一個），沒有儲存\n";
                return 1;
            }
            const std::string hash = hashPassword(password, c.deskPwhashOps, c.deskPwhashMemBytes);
            const bool done = adding ? store.addUser(userName, hash, nowMs()) : store.setUserPassword(userName, hash);
            if (!done) {
                std::cerr << "corvantis-receiver: \"" << userName << "\" changed meanwhile; try again\n";
                return 1;
            }
            std::cerr << (adding ? "administrator \"" : "new password for \"") << userName << "\" saved\n";
            return 0;
        });
    }
    if (userRemove->parsed()) {
        return withStore(c, [&](Store& store) {
            if (!store.removeUser(userName)) {
                std::cerr << "corvantis-receiver: no administrator named \"" << userName << "\"\n";
                return 1;
            }
            return 0;
        });
    }
    if (userList->parsed()) {
        return withStore(c, [&](Store& store) {
            for (const auto& n : store.userNames()) std::cout << n << "\n";
            return 0;
        });
    }
    if (show->parsed()) {
        return withStore(c, [&](Store& store) {
            const std::string canonical = normalizeReceipt(receipt);
            auto found = canonical.empty() ? std::nullopt : store.get(canonical);
            if (!found) {
                std::cerr << "找不到回條編號 " << receipt << "\n";
                return 1;
            }
            if (asJson)
                std::cout << found->body;   // exactly the bytes received
            else
                std::cout << showReport(*found);
            return 0;
        });
    }
    if (prune->parsed()) {
        return withStore(c, [&](Store& store) {
            const auto n = store.prune(nowMs() - static_cast<std::int64_t>(c.keepDays) * 86400000LL);
            std::cout << n << "\n";
            return 0;
        });
    }
    if (bulk->parsed()) {
        // A measuring tool: it fills the store it is given, a new one included.
        return withStore(c, [&](Store& store) { return bulkLoad(store, bulkFile, bulkCount, bulkDays); },
                         OpenOptions{true, false});
    }
    return 0;
}
