// The table of the receiver's settings and the configuration file's layer under the
// command line and the environment. A new setting is one row of settings() (and its lines
// in receiver/packaging/receiver.conf and the manual page, which a test holds to this table).
#include "cli/settings.h"

#include <cstdlib>
#include <sstream>
#include <type_traits>

namespace receiver {
namespace {

std::string shown(const std::string& v) { return v; }
std::string shown(bool v) { return v ? "true" : "false"; }
std::string shown(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string shown(T v) {
    return std::to_string(v);
}
std::string shown(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// One row: field is a generic lambda giving the Config member (const or not); more adds
// checks (ranges, delimiters) to the option.
template <class Field>
Setting row(const char* name, unsigned scope, const char* help, Field field,
            std::function<void(CLI::Option*)> more = nullptr, bool secret = false) {
    Setting s;
    s.name = name;
    s.scope = scope;
    s.secret = secret;
    s.add = [name = std::string(name), help = std::string(help), field, more](CLI::App& app, Config& c) {
        CLI::Option* o = app.add_option("--" + name, field(c), help)->envname(envName(name))->capture_default_str();
        if (more) more(o);
        return o;
    };
    s.text = [field](const Config& c) { return shown(field(c)); };
    return s;
}

// A switch: on when given (--name, CORVANTIS_NAME=true, name = true in the file).
Setting flagRow(const char* name, unsigned scope, const char* help, bool Config::*field) {
    Setting s;
    s.name = name;
    s.scope = scope;
    s.add = [name = std::string(name), help = std::string(help), field](CLI::App& app, Config& c) {
        return app.add_flag("--" + name, c.*field, help)->envname(envName(name));
    };
    s.text = [field](const Config& c) { return shown(c.*field); };
    return s;
}

template <class T>
std::function<void(CLI::Option*)> range(T lo, T hi) {
    return [lo, hi](CLI::Option* o) { o->check(CLI::Range(lo, hi)); };
}

// The file's reader: CLI11's TOML reader, its entries passed through the Configuration.
class LayeredFile : public CLI::ConfigTOML {
public:
    explicit LayeredFile(Configuration& conf) : conf_(conf) {}
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        return conf_.filter(CLI::ConfigTOML::from_config(input));
    }

private:
    Configuration& conf_;
};

}  // namespace

const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = {
        // The store.
        row("data", kStoreScope, "Folder of the SQLite file reports.db (serve makes it when missing)",
            [](auto& c) -> auto& { return c.dataDir; }),
        row("database", kStoreScope,
            "postgresql://... keeps the reports in PostgreSQL instead (best from the environment or the "
            "configuration file, which keep a password off the command line)",
            [](auto& c) -> auto& { return c.database; }, nullptr, true),
        row("keep-days", kRetentionScope, "Remove reports older than this many days",
            [](auto& c) -> auto& { return c.keepDays; }, range(1, 100000)),
        // Listening.
        row("listen", kServeScope, "ADDRESS:PORT to listen on ([::1]:8080 for IPv6, :8080 for all)",
            [](auto& c) -> auto& { return c.listen; }),
        row("tls-cert", kServeScope, "PEM certificate chain: serve HTTPS (with --tls-key)",
            [](auto& c) -> auto& { return c.tlsCert; }),
        row("tls-key", kServeScope, "PEM private key of --tls-cert (its path; the key is never printed)",
            [](auto& c) -> auto& { return c.tlsKey; }),
        row("trusted-proxy", kServeScope,
            "CIDR of a reverse proxy whose X-Forwarded-For names the sender (repeatable; several "
            "separated by commas)",
            [](auto& c) -> auto& { return c.trustedProxies; }, [](CLI::Option* o) { o->delimiter(','); }),
        row("location-db", kServeScope,
            "Location database (libloc's format) naming each sender's network; read again when the "
            "file is replaced and on SIGHUP (empty: none, every network unknown)",
            [](auto& c) -> auto& { return c.location.databaseFile; }),
        row("game-hosts", kServeScope,
            "The game's own hosts the status views are about (separated by commas; empty: every host "
            "measured by a fifth of the last 7 days' reports)",
            [](auto& c) -> auto& { return c.status.gameHosts; }, [](CLI::Option* o) { o->delimiter(','); }),
        row("board-refresh", kServeScope,
            "Seconds between two makings of the status board's figures (the desk's home and "
            "/api/status; its page reloads as often)",
            [](auto& c) -> auto& { return c.status.boardRefreshSec; }, range(1, 3600)),
        row("incident-evaluate", kServeScope,
            "Seconds between two judgements of the incidents' figures (by one receiver of a shared database)",
            [](auto& c) -> auto& { return c.incidents.evaluateSec; }, range(1, 3600)),
        row("incident-window", kServeScope,
            "Minutes of figures an incident's judgement looks at, as whole 5-minute slots ending with the one in progress",
            [](auto& c) -> auto& { return c.incidents.windowMin; }, range(5, 120)),
        row("incident-quiet", kServeScope, "Seconds with nothing red after which an incident is resolved",
            [](auto& c) -> auto& { return c.incidents.quietSec; }, range(1, 86400)),
        row("upload-path", kServeScope, "Path of the upload (the UploadUrl of the players)",
            [](auto& c) -> auto& { return c.uploadPath; }),
        row("port-file", kServeScope, "Write the bound port there (for --listen ...:0)",
            [](auto& c) -> auto& { return c.portFile; }),
        // Limits.
        row("max-body", kServeScope, "Largest report in bytes; larger ones get 413",
            [](auto& c) -> auto& { return c.maxBodyBytes; }),
        row("max-connections", kServeScope, "Open connections at most",
            [](auto& c) -> auto& { return c.maxConnections; }),
        row("max-connections-per-address", kServeScope,
            "Open connections from one address (IPv6: one /64) at most; a --trusted-proxy is exempt "
            "(0: no such cap)",
            [](auto& c) -> auto& { return c.maxConnectionsPerAddress; }),
        row("request-timeout", kServeScope, "Milliseconds in which a request must arrive completely",
            [](auto& c) -> auto& { return c.requestTimeoutMs; }),
        row("idle-timeout", kServeScope, "Milliseconds a kept-alive connection may wait for its next request",
            [](auto& c) -> auto& { return c.idleTimeoutMs; }),
        row("rate", kServeScope, "Uploads per minute per sender address (0: no limit)",
            [](auto& c) -> auto& { return c.ratePerMinute; }),
        row("burst", kServeScope, "Uploads one address may send at once", [](auto& c) -> auto& { return c.rateBurst; }),
        row("threads", kServeScope, "Network threads", [](auto& c) -> auto& { return c.ioThreads; }, range(1, 64)),
        row("max-queue", kServeScope, "Reports waiting for their commit before 503",
            [](auto& c) -> auto& { return c.maxQueue; }),
        row("commit-threads", kServeScope, "PostgreSQL: transactions committing at once (SQLite has one writer)",
            [](auto& c) -> auto& { return c.store.commitThreads; }, range(1, 64)),
        // The desk.
        row("desk-session", kServeScope, "Seconds a sign-in to the desk lasts",
            [](auto& c) -> auto& { return c.deskSessionSec; }, range(60, 30 * 86400)),
        row("desk-utc-offset", kServeScope, "Minutes east of UTC in which the desk shows and reads times (480: UTC+8)",
            [](auto& c) -> auto& { return c.deskUtcOffsetMin; }, range(-720, 840)),
        row("desk-loss-warn", kServeScope, "Loss in % above which the desk marks a series amber",
            [](auto& c) -> auto& { return c.deskLossWarnPct; }),
        row("desk-loss-bad", kServeScope, "Loss in % above which the desk marks a series red",
            [](auto& c) -> auto& { return c.deskLossBadPct; }),
        row("desk-avg-warn", kServeScope, "Average in ms above which it is amber",
            [](auto& c) -> auto& { return c.deskAvgWarnMs; }),
        row("desk-avg-bad", kServeScope, "Average in ms above which it is red",
            [](auto& c) -> auto& { return c.deskAvgBadMs; }),
        row("desk-jitter-warn", kServeScope, "Jitter in ms above which it is amber",
            [](auto& c) -> auto& { return c.deskJitterWarnMs; }),
        row("desk-jitter-bad", kServeScope, "Jitter in ms above which it is red",
            [](auto& c) -> auto& { return c.deskJitterBadMs; }),
        row("desk-exports", kServeScope, "Desk exports in progress at once; more get 503",
            [](auto& c) -> auto& { return c.deskExportsAtOnce; }, range(1, 64)),
        row("desk-export-max-rows", kServeScope, "Rows of one desk export at most",
            [](auto& c) -> auto& { return c.deskExportMaxRows; }, range(1, 100000000)),
        // Alerts.
        row("alert-key-file", kServeScope | kAlertScope,
            "File of the key that seals the alerts' webhook addresses and secrets in the store (made, mode 0600, "
            "by the first alert add; receivers sharing a database need the same file)",
            [](auto& c) -> auto& { return c.alert.keyFile; }),
        row("desk-url", kServeScope | kAlertScope,
            "The desk's address as administrators open it (https://desk.example/): alerts link to their incident "
            "there (empty: no link)",
            [](auto& c) -> auto& { return c.alert.deskUrl; }),
        row("alert-ca", kServeScope | kAlertScope,
            "PEM file of the CAs that webhooks' certificates are verified against instead of the system's",
            [](auto& c) -> auto& { return c.alert.caFile; }),
        row("alert-connect-timeout", kServeScope | kAlertScope,
            "Milliseconds in which a webhook's connection must be made",
            [](auto& c) -> auto& { return c.alert.connectTimeoutMs; }, range(100, 600000)),
        row("alert-timeout", kServeScope | kAlertScope, "Milliseconds in which one post to a webhook must end",
            [](auto& c) -> auto& { return c.alert.timeoutMs; }, range(100, 600000)),
        row("alert-retry-first", kServeScope | kAlertScope,
            "Milliseconds before a failed post is tried again; the pause doubles with each try",
            [](auto& c) -> auto& { return c.alert.retryFirstMs; }, range(10, 86400000)),
        row("alert-retry-max", kServeScope | kAlertScope, "Longest pause between tries in milliseconds",
            [](auto& c) -> auto& { return c.alert.retryMaxMs; }, range(10, 86400000)),
        row("alert-give-up", kServeScope | kAlertScope,
            "Seconds after which a message not yet delivered is marked failed",
            [](auto& c) -> auto& { return c.alert.giveUpSec; }, range(1, 30 * 86400)),
        row("alert-poll", kServeScope, "Milliseconds between the sender's looks for due messages",
            [](auto& c) -> auto& { return c.alert.pollMs; }, range(10, 600000)),
        row("alert-lease", kServeScope | kAlertScope,
            "Milliseconds a claimed message stays its sender's (more than --alert-timeout); a receiver that "
            "died while posting has its message taken over after this",
            [](auto& c) -> auto& { return c.alert.leaseMs; }, range(1000, 86400000)),
        // The log.
        row("log-format", kServeScope, "Log lines as text, or as json (one object per line)",
            [](auto& c) -> auto& { return c.logFormat; },
            [](CLI::Option* o) { o->check(CLI::IsMember({"text", "json"})); }),
        flagRow("log-health-requests", kServeScope, "Write GET /healthz and /metrics requests to the access log too",
                &Config::logHealthRequests),
    };
    return table;
}

std::string envName(const std::string& name) {
    std::string out = "CORVANTIS_";
    for (char ch : name) out += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

std::string maskSecret(const std::string& value) {
    std::string out = value;
    // scheme://user:PASSWORD@host
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto at = out.find('@', start);
        const auto slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... in the query (or in key=value form)
    for (std::size_t at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
        const std::size_t from = at + 9;
        std::size_t to = out.find_first_of("& ", from);
        if (to == std::string::npos) to = out.size();
        out.replace(from, to - from, "***");
    }
    return out;
}

void addSettings(CLI::App& cmd, Config& c, unsigned scope) {
    for (const Setting& s : settings())
        if (s.scope & scope) s.add(cmd, c);
}

void Configuration::install(CLI::App& app) {
    app_ = &app;
    option_ = app.set_config("--config", kDefaultConfigFile,
                             "The configuration file (read when present; a file named here must exist)");
    option_->capture_default_str();
    app.config_formatter(std::make_shared<LayeredFile>(*this));
}

void Configuration::remember(int argc, const char* const* argv) { args_.assign(argv + 1, argv + argc); }

bool Configuration::onCommandLine(const std::string& name) const {
    const std::string flag = "--" + name;
    for (const std::string& a : args_) {
        if (a == "--") break;
        if (a == flag || a.rfind(flag + "=", 0) == 0) return true;
    }
    return false;
}

Configuration::Source Configuration::source(const CLI::App& cmd, const std::string& name) const {
    const CLI::Option* o = cmd.get_option_no_throw("--" + name);
    if (o == nullptr || o->count() == 0) return Source::Default;
    if (fromFile_.count(name)) return Source::File;
    const char* env = std::getenv(envName(name).c_str());
    if (env != nullptr && *env != '\0' && !onCommandLine(name)) return Source::Environment;
    return Source::Option;
}

std::vector<CLI::ConfigItem> Configuration::filter(std::vector<CLI::ConfigItem> entries) {
    file_ = option_->count() > 0 ? option_->as<std::string>() : kDefaultConfigFile;
    // The subcommand chosen (the deepest one parsed) and its path from the program.
    CLI::App* leaf = app_;
    std::vector<std::string> path;
    for (;;) {
        auto chosen = leaf->get_subcommands();
        if (chosen.empty()) break;
        leaf = chosen.front();
        path.push_back(leaf->get_name());
    }
    std::vector<CLI::ConfigItem> apply;
    for (CLI::ConfigItem& entry : entries) {
        if (!entry.parents.empty() || entry.name == "++" || entry.name == "--")
            throw CLI::ConfigError(file_ + ": sections ([...]) are not used; every setting is a line NAME = VALUE");
        bool known = false;
        for (const Setting& s : settings()) known = known || s.name == entry.name;
        if (!known) throw CLI::ConfigError(file_ + ": no setting named \"" + entry.name + "\"");
        const CLI::Option* o = leaf->get_option_no_throw("--" + entry.name);
        if (o == nullptr || o->count() > 0) continue;   // not this subcommand's, or on the command line
        const char* env = std::getenv(envName(entry.name).c_str());
        if (env != nullptr && *env != '\0') continue;   // the environment comes first
        fromFile_.insert(entry.name);
        entry.parents = path;
        apply.push_back(std::move(entry));
    }
    return apply;
}

}  // namespace receiver
