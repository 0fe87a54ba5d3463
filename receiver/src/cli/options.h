// What the subcommands share: how a subcommand is registered and run, the store's options,
// opening the store, and the password prompt.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/config.h"

namespace receiver {

// One subcommand as registered: `app` is the subcommand CLI11 parses; `run` does it and
// returns the program's exit code. main() calls the run of the one that was parsed, once,
// after a parse that succeeded; the options it reads were filled by that parse.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};
using Commands = std::vector<Command>;

// Adds the store's settings (--data, --database) to cmd, bound to c. A subcommand that does
// not make a missing store (makes false) also gets --create, without which withStore refuses
// a folder or database that has no store yet.
void storeOptions(CLI::App* cmd, Config& c, bool makes = false);

// Opens the store c names (OpenOptions.create also when --create was given) and returns
// fn's exit code. When the store cannot be opened or fn throws, the error goes to standard
// error as "corvantis-receiver: <what>" and the answer is 1. The store is closed on return.
int withStore(const Config& c, const std::function<int(Store&)>& fn, OpenOptions options = OpenOptions{false, false});

// A password from the terminal without echo (asked twice when confirm), or one line of
// standard input when that is not a terminal; never from the command line. Blocks until a
// line arrives. False, with the reason on standard error, when none was given or the two differ.
bool readPassword(bool confirm, std::string& out);

}  // namespace receiver
