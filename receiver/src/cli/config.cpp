// `config`: every setting in force, one line each — its name, its value (a PostgreSQL
// password masked; files by their paths, never their contents) and where the value came
// from: the command line, the environment, the configuration file or the default.
#include <iostream>

#include "cli/commands.h"

namespace receiver {
namespace {

std::string sourceText(Configuration::Source source, const std::string& name, const std::string& file) {
    switch (source) {
    case Configuration::Source::Option: return "選項 option";
    case Configuration::Source::Environment: return "環境變數 environment " + envName(name);
    case Configuration::Source::File: return "設定檔 file " + file;
    case Configuration::Source::Default: break;
    }
    return "預設 default";
}

}  // namespace

Commands addConfig(CLI::App& app, Config& c, const Configuration& configuration) {
    auto* cmd = app.add_subcommand("config",
                                   "Print every setting in force and where it came from (option, environment, "
                                   "configuration file or default), passwords masked");
    addSettings(*cmd, c, kEveryScope);
    auto run = [cmd, &c, &configuration] {
        const std::string& file = configuration.file();
        std::cout << "config\t" << (file.empty() ? "-" : file) << "\t"
                  << (file.empty() ? "沒有設定檔 no file" : "設定檔 file") << "\n";
        for (const Setting& s : settings()) {
            const std::string value = s.text(c);
            std::cout << s.name << "\t" << (s.secret ? maskSecret(value) : value) << "\t"
                      << sourceText(configuration.source(*cmd, s.name), s.name, file) << "\n";
        }
        return 0;
    };
    return {{cmd, run}};
}

}  // namespace receiver
