// nearest_rank(value, percent): an SQLite aggregate giving the smallest of the group's
// non-null values whose 1-based rank r in ascending order has 100 r >= percent n.
#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <vector>

#include "web/desk_sql.h"

namespace receiver {
namespace {

// Kept on the heap because SQLite's aggregate context is raw zeroed memory that runs no
// constructor or destructor; the context holds just a pointer to it.
struct Values {
    std::vector<double> v;
    int percent = 50;
};

Values* state(sqlite3_context* ctx, bool create) {
    // Size 0 allocates nothing, so a group that had no rows yields null here.
    auto** slot = static_cast<Values**>(sqlite3_aggregate_context(ctx, create ? sizeof(Values*) : 0));
    if (!slot) return nullptr;
    if (!*slot && create) *slot = new (std::nothrow) Values;
    return *slot;
}

void step(sqlite3_context* ctx, int, sqlite3_value** args) {
    Values* s = state(ctx, true);
    if (!s) return sqlite3_result_error_nomem(ctx);
    s->percent = sqlite3_value_int(args[1]);
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) return;
    // A C++ exception must not pass through SQLite's C frames, so it becomes an SQL error.
    try {
        s->v.push_back(sqlite3_value_double(args[0]));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

void finish(sqlite3_context* ctx) {
    Values* s = state(ctx, false);
    if (!s || s->v.empty()) {
        sqlite3_result_null(ctx);
    } else {
        const std::size_t n = s->v.size();
        // Adding 99 rounds the division up: 4 values at 50 percent give 299 / 100 = 2, at 95
        // percent 479 / 100 = 4. Percent 0 would give rank 0, hence the minimum of 1.
        const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(std::clamp(s->percent, 0, 100)) * n + 99) / 100);
        // Puts just the wanted rank in place, without a full sort.
        std::nth_element(s->v.begin(), s->v.begin() + static_cast<std::ptrdiff_t>(rank - 1), s->v.end());
        sqlite3_result_double(ctx, s->v[rank - 1]);
    }
    // SQLite frees the context but not what its pointer refers to.
    delete s;
}

}  // namespace

void registerNearestRank(sqlite3* db) {
    sqlite3_create_function_v2(db, "nearest_rank", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, step,
                               finish, nullptr);
}

}  // namespace receiver
