// `backup FILE`: placeholder until the copy is written.
#include "cli/commands.h"
namespace receiver {
Commands addBackup(CLI::App&, Config&) { return {}; }
}  // namespace receiver
