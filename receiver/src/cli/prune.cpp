// `prune`: removes the reports older than --keep-days now and prints how many went; on
// SQLite it then gives the freed pages back to the file system (incremental vacuum), and
// with --reclaim first turns that on for a store made without it (one full VACUUM).
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "store/sqlite/space.h"
#include "util/clock.h"

namespace receiver {

Commands addPrune(CLI::App& app, Config& c) {
    auto* prune = app.add_subcommand("prune", "Remove reports older than --keep-days now");
    addSettings(*prune, c, kRetentionScope);
    storeOptions(prune, c);
    auto reclaim = std::make_shared<bool>(false);
    prune->add_flag("--reclaim", *reclaim,
                    "SQLite: a store made without incremental vacuum gets it, by one VACUUM that rewrites the "
                    "whole file (stop the service first; it needs as much free disk as the file)");
    auto run = [&c, reclaim] {
        return withStore(c, [&](Store& store) {
            const auto n = store.prune(nowMs() - static_cast<std::int64_t>(c.keepDays) * 86400000LL);
            std::cout << n << "\n";
            if (!c.database.empty()) return 0;
            const std::string file = sqlite::storeFile(c.dataDir);
            if (*reclaim && !sqlite::incrementalVacuum(file, c.store)) {
                std::cerr << "VACUUM of " << file << " (turning incremental vacuum on)...\n";
                sqlite::enableIncrementalVacuum(file, c.store);
            }
            const sqlite::Reclaimed r = sqlite::reclaimSpace(file, c.store);
            if (!r.incremental)
                std::cerr << "free pages stay in " << file << " (made without incremental vacuum): "
                             "prune --reclaim gives them back\n";
            else
                std::cerr << r.pages << " free pages given back, " << r.left << " left for the next prune\n";
            return 0;
        });
    };
    return {{prune, run}};
}

}  // namespace receiver
