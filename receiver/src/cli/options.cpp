// The store's options, opening the store for a subcommand, and the password prompt.
#include "cli/options.h"
#include "cli/settings.h"

#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace receiver {
namespace {

// serve makes a missing store (and bulk-load, which fills one for measurements); the other
// subcommands refuse a --data folder or a database without one unless given --create.
bool createStore = false;

}  // namespace

void storeOptions(CLI::App* cmd, Config& c, bool makes) {
    addSettings(*cmd, c, kStoreScope);
    if (!makes)
        cmd->add_flag("--create", createStore,
                      "Make the store when --data (or --database) has none yet; without it a missing store "
                      "is refused, so that a mistyped folder makes nothing");
}

int withStore(const Config& c, const std::function<int(Store&)>& fn, OpenOptions options) {
    options.create = options.create || createStore;
    try {
        auto store = openStore(c.dataDir, c.database, c.store, options);
        return fn(*store);
    } catch (const std::exception& e) {
        std::cerr << "corvantis-receiver: " << e.what() << "\n";
        return 1;
    }
}

bool readPassword(bool confirm, std::string& out) {
    auto line = [](std::string& to) {
        to.clear();
        if (!std::getline(std::cin, to)) return false;
        if (!to.empty() && to.back() == '\r') to.pop_back();
        return true;
    };
    if (!isatty(STDIN_FILENO)) {
        if (!line(out) || out.empty()) {
            std::cerr << "corvantis-receiver: no password on standard input\n";
            return false;
        }
        return true;
    }
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string again;
    std::cerr << "密碼：" << std::flush;
    bool ok = line(out);
    std::cerr << "\n";
    if (ok && confirm) {
        std::cerr << "再輸入一次：" << std::flush;
        ok = line(again);
        std::cerr << "\n";
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!ok || out.empty()) {
        std::cerr << "corvantis-receiver: no password given\n";
        return false;
    }
    if (confirm && again != out) {
        std::cerr << "corvantis-receiver: the two passwords differ\n";
        return false;
    }
    return true;
}

}  // namespace receiver
