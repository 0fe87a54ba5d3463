// `serve`: its settings (listening, TLS, limits, retention, the desk; cli/settings.cpp) and
// running the server on the store it opens, which it makes when missing and checks before serving.
#include "alert/sender.h"
#include "cli/commands.h"
#include "cli/store_size.h"
#include "cli/version.h"
#include "commit/commit_queue.h"
#include "http/server.h"
#include "incident/evaluator.h"
#include "network/location.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/metrics.h"

namespace receiver {

Commands addServe(CLI::App& app, Config& c) {
    auto* serveCmd = app.add_subcommand("serve", "Receive reports over HTTP or HTTPS");
    storeOptions(serveCmd, c, true);
    addSettings(*serveCmd, c, kServeScope | kRetentionScope | kAlertScope);

    auto run = [&c] {
        configureLog(c);
        if (const std::string problem = alertSettingsProblem(c.alert); !problem.empty()) {
            logError("%s", problem.c_str());
            return 1;
        }
        const auto schema = migrations(c.database.empty() ? Dialect::Sqlite : Dialect::Postgres).size();
        logInfo("corvantis-receiver %s starting, schema version %zu", versionText().c_str(), schema);
        return withStore(c, [&](Store& store) {
            Metrics metrics;
            metrics.version = versionText();
            metrics.schemaVersion = static_cast<int>(schema);
            StoreSizeWatch size(c, metrics);
            // Before the indexer starts (in the commit queue), ended after it.
            Locator locator(c.location);
            store.useLocator(&locator);
            CommitQueue commits(store, c, metrics);
            // The alerts' sender on a connection (and a thread) of its own, so that a slow or
            // dead webhook never holds intake or the desk.
            auto outbox = openAlertOutbox(c.dataDir, c.database, c.store);
            AlertSender alerts(c.alert, *outbox, &metrics);
            alerts.start();
            // The incidents' evaluator on a connection of its own too, beside the board's thread.
            auto incidents = openIncidentStore(c.dataDir, c.database, c.store);
            IncidentEvaluator evaluator(c, store, *incidents, &metrics);
            evaluator.start();
            return serve(c, store, commits, metrics, &locator);
        }, OpenOptions{true, true});
    };
    return {{serveCmd, run}};
}

}  // namespace receiver
