// `prune`: removes the reports older than --keep-days now and prints how many went.
#include <iostream>

#include "cli/commands.h"
#include "util/clock.h"

namespace receiver {

Commands addPrune(CLI::App& app, Config& c) {
    auto* prune = app.add_subcommand("prune", "Remove reports older than --keep-days now");
    addSettings(*prune, c, kRetentionScope);
    storeOptions(prune, c);
    auto run = [&c] {
        return withStore(c, [&](Store& store) {
            const auto n = store.prune(nowMs() - static_cast<std::int64_t>(c.keepDays) * 86400000LL);
            std::cout << n << "\n";
            return 0;
        });
    };
    return {{prune, run}};
}

}  // namespace receiver
