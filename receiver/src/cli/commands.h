// The production subcommands, one file each: each adds its subcommand (and options) to the
// program and returns what runs it; main() runs the one that was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "cli/settings.h"
#include "util/config.h"

namespace receiver {

// Each binds its options to c (and to state of its own that its runners keep alive); the
// subcommands appear in --help in the order they are added.
Commands addServe(CLI::App& app, Config& c);   // serve: the server until SIGINT or SIGTERM
Commands addToken(CLI::App& app, Config& c);   // token create | revoke | list
Commands addUser(CLI::App& app, Config& c);    // user add | passwd | remove | list
Commands addAlert(CLI::App& app, Config& c);   // alert add | list | remove | test
Commands addMaintenance(CLI::App& app, Config& c);   // maintenance add | list | remove
Commands addShow(CLI::App& app, Config& c);    // show RECEIPT [--json]
Commands addPrune(CLI::App& app, Config& c);   // prune [--keep-days N] [--reclaim]
Commands addBackup(CLI::App& app, Config& c);  // backup FILE: a copy of the SQLite store while it serves
Commands addExport(CLI::App& app, Config& c);  // export [FILE]: the store as JSON lines
Commands addImport(CLI::App& app, Config& c);  // import FILE: an export read into an empty store
// config: every setting in force and where its value came from (secrets masked).
Commands addConfig(CLI::App& app, Config& c, const Configuration& configuration);

}  // namespace receiver
