// corvantis-receiver: keeps the players' reports and answers each with a receipt. main() makes
// the program's options, lets each subcommand's file add its own, and runs the one chosen.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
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

    // In the order --help lists them; bulk-load is a measuring tool (tools/), not a production command.
    Commands commands;
    for (auto add : {addServe, addToken, addUser, addShow, addPrune, addBulkLoad}) {
        Commands added = add(app, c);
        commands.insert(commands.end(), added.begin(), added.end());
    }

    CLI11_PARSE(app, argc, argv);

    for (const Command& command : commands)
        if (command.app->parsed()) return command.run();
    return 0;
}
