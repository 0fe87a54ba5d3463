// corvantis-receiver: keeps the players' reports and answers each with a receipt. main() makes
// the program's options, lets each subcommand's file add its own, and runs the one chosen.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/version.h"
#include "tools/bulk_load.h"
#include "util/config.h"

#include <sys/stat.h>

using namespace receiver;

int main(int argc, char** argv) {
    // Everything the receiver makes (the store, its log, the port file) is its user's alone.
    ::umask(077);
    Config c;
    CLI::App app{"corvantis-receiver: keeps the reports of Corvantis and answers each with a receipt number"};
    app.require_subcommand(1);
    // --config and --version are the program's; a subcommand passes them up, so that they
    // may also follow it.
    app.fallthrough();
    app.set_version_flag("--version", "corvantis-receiver " + versionText(), "Print the version and end");
    Configuration configuration;
    configuration.install(app);
    configuration.remember(argc, argv);

    // In the order --help lists them; bulk-load is a measuring tool (tools/), not a production command.
    Commands commands;
    for (auto add : {addServe, addToken, addUser, addAlert, addMaintenance, addShow, addPrune, addBackup, addExport, addImport, addBulkLoad}) {
        Commands added = add(app, c);
        commands.insert(commands.end(), added.begin(), added.end());
    }
    Commands shown = addConfig(app, c, configuration);
    commands.insert(commands.end(), shown.begin(), shown.end());

    CLI11_PARSE(app, argc, argv);

    for (const Command& command : commands)
        if (command.app->parsed()) return command.run();
    return 0;
}
