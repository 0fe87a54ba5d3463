// `serve`: its options (listening, TLS, limits, retention, the desk) and running the server
// on the store it opens, which it makes when missing and checks before serving.
#include "cli/commands.h"
#include "commit/commit_queue.h"
#include "http/server.h"
#include "util/log.h"
#include "util/metrics.h"

namespace receiver {

Commands addServe(CLI::App& app, Config& c) {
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
    serveCmd->add_option("--log-format", c.logFormat, "Log lines as text, or as json (one object per line)")
        ->capture_default_str()->check(CLI::IsMember({"text", "json"}));
    serveCmd->add_flag("--log-health-requests", c.logHealthRequests,
                       "Write GET /healthz and /metrics requests to the access log too");

    auto run = [&c] {
        configureLog(c);
        return withStore(c, [&](Store& store) {
            Metrics metrics;
            CommitQueue commits(store, c, metrics);
            return serve(c, store, commits, metrics);
        }, OpenOptions{true, true});
    };
    return {{serveCmd, run}};
}

}  // namespace receiver
