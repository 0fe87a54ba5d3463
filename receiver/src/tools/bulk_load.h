// `bulk-load FILE COUNT [--days DAYS] [--sender ADDR]...`: a measuring tool, not a production
// command. It fills a store (made when missing) with COUNT copies of one report, for the
// benchmarks and the tests; `--sender` (repeatable) gives the copies' senders, taken in turn
// (copy k has the (k mod n)-th), so that a history comes from many networks; without it the
// copies come from 192.0.2.1 to 192.0.2.250 in turn.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "util/config.h"

namespace receiver {

// Adds bulk-load to app. Its run stores the copies in batches of 2000, each copy validated
// as a posted report would be and received at a time spread over the last --days days, each
// a body of its own across calls too, then prints how many it stored on standard output and
// answers 0; the receiver's indexer derives their desk data later (serve does it); it answers 1, with the reason on standard
// error, when FILE or a copy is not a version-1 report or the store fails.
Commands addBulkLoad(CLI::App& app, Config& c);

}  // namespace receiver
