// `backup FILE`: a consistent copy of the SQLite store while the receiver serves (SQLite's
// online backup); a PostgreSQL store is copied with pg_dump instead.
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "store/sqlite/backup.h"

namespace receiver {

Commands addBackup(CLI::App& app, Config& c) {
    auto* cmd = app.add_subcommand("backup",
                                   "Copy the SQLite store to the new file FILE while the receiver keeps serving "
                                   "(PostgreSQL: use pg_dump)");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "The copy (a new file: an existing one is never overwritten)")->required();
    addSettings(*cmd, c, kStoreScope);
    auto run = [&c, file] {
        if (!c.database.empty()) {
            std::cerr << "corvantis-receiver: 資料在 PostgreSQL，請用 pg_dump 備份，例如 pg_dump -Fc -f "
                      << *file << " <資料庫名稱>（the store is in PostgreSQL: back it up with pg_dump）\n";
            return 1;
        }
        try {
            sqlite::backup(c.dataDir + "/reports.db", *file, c.store);
        } catch (const std::exception& e) {
            std::cerr << "corvantis-receiver: " << e.what() << "\n";
            return 1;
        }
        std::cerr << "backup written to " << *file << "\n";
        return 0;
    };
    return {{cmd, run}};
}

}  // namespace receiver
