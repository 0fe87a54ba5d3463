// The schema and its forward migrations, one list per dialect, the same tables and
// indexes on both: version N of the schema is migrations 1..N applied in order.
#pragma once

#include <string>
#include <vector>

namespace receiver {

enum class Dialect { Sqlite, Postgres };

// migrations(d)[i] brings the schema from version i to version i + 1.
const std::vector<std::string>& migrations(Dialect dialect);
// A short name of each migration, as the log names it (the same on both dialects).
const std::vector<std::string>& migrationNames();

}  // namespace receiver
