// The receiver's settings, each declared once (settings.cpp): its option, its CORVANTIS_*
// environment variable and its key in the configuration file; and where each value in
// force came from. The first of these that has a value wins: the option on the command
// line, the environment variable, the configuration file, the default (util/config.h).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/config.h"

namespace receiver {

// The configuration file read when --config does not name one (and only when it exists).
inline constexpr const char* kDefaultConfigFile = "/etc/corvantis-receiver/receiver.conf";

// Which subcommands take a setting.
enum SettingScope : unsigned {
    kStoreScope = 1u << 0,       // every subcommand that opens the store
    kServeScope = 1u << 1,       // serve only
    kRetentionScope = 1u << 2,   // serve and prune
    kAlertScope = 1u << 3,       // serve and the alert subcommands
    kEveryScope = kStoreScope | kServeScope | kRetentionScope | kAlertScope,
};

struct Setting {
    std::string name;    // the option without "--", and the key in the file
    unsigned scope;
    bool secret;         // its value is shown masked (a password in a PostgreSQL address)
    std::function<CLI::Option*(CLI::App&, Config&)> add;   // the option, bound to the Config field
    std::function<std::string(const Config&)> text;      // the value in force, as the file writes it
};

// Every setting, in the order of --help and of the shipped configuration file.
const std::vector<Setting>& settings();

// "max-connections" -> "CORVANTIS_MAX_CONNECTIONS".
std::string envName(const std::string& name);

// A PostgreSQL address with its password (user:PASSWORD@ and password=...) replaced by ***.
std::string maskSecret(const std::string& value);

// Adds to cmd every setting whose scope meets scope, bound to c.
void addSettings(CLI::App& cmd, Config& c, unsigned scope);

// Where the values of one run came from. install() gives the program --config FILE (default
// kDefaultConfigFile when present; a --config naming a missing file is an error) read with
// CLI11's TOML reader: a key the receiver does not know, or a section, stops the parse with
// an error naming the file; a key the chosen subcommand does not take is passed over (the
// one file serves every subcommand); a key whose option or environment variable is given is
// not applied (they come first). Call install() before the parse and remember() with the
// command line before it; the object must outlive the parse.
class Configuration {
public:
    enum class Source { Option, Environment, File, Default };

    void install(CLI::App& app);
    void remember(int argc, const char* const* argv);

    // The file that was read ("" when none), and where the value of name on cmd came from.
    const std::string& file() const { return file_; }
    Source source(const CLI::App& cmd, const std::string& name) const;

    // Used by the file's reader (from within the parse).
    std::vector<CLI::ConfigItem> filter(std::vector<CLI::ConfigItem> entries);

private:
    CLI::App* app_ = nullptr;
    CLI::Option* option_ = nullptr;
    std::string file_;
    std::set<std::string> fromFile_;
    std::vector<std::string> args_;
    bool onCommandLine(const std::string& name) const;
};

}  // namespace receiver
