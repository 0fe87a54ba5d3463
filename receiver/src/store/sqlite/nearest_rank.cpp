// nearest_rank(value, percent): an SQLite aggregate giving the smallest of the group's
// non-null values whose 1-based rank r in ascending order has 100 r >= percent n. A value
// that is a blob made by desk_values(value) stands for all the values in it, so that the
// kept figures of whole hours rank together with each other and with single series.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "store/desk_sql.h"

namespace receiver {
namespace {

struct Values {
    std::vector<double> v;
    int percent = 50;
};

Values* state(sqlite3_context* ctx, bool create) {
    auto** slot = static_cast<Values**>(sqlite3_aggregate_context(ctx, create ? sizeof(Values*) : 0));
    if (!slot) return nullptr;
    if (!*slot && create) *slot = new (std::nothrow) Values;
    return *slot;
}

// Adds the value, or every double of a desk_values blob.
bool add(Values& s, sqlite3_value* value) {
    try {
        switch (sqlite3_value_type(value)) {
        case SQLITE_NULL:
            break;
        case SQLITE_BLOB: {
            const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value)) / sizeof(double);
            const void* p = sqlite3_value_blob(value);
            const std::size_t at = s.v.size();
            s.v.resize(at + n);
            if (n) std::memcpy(s.v.data() + at, p, n * sizeof(double));
            break;
        }
        default:
            s.v.push_back(sqlite3_value_double(value));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void step(sqlite3_context* ctx, int, sqlite3_value** args) {
    Values* s = state(ctx, true);
    if (!s) return sqlite3_result_error_nomem(ctx);
    s->percent = sqlite3_value_int(args[1]);
    if (!add(*s, args[0])) sqlite3_result_error_nomem(ctx);
}

void finish(sqlite3_context* ctx) {
    Values* s = state(ctx, false);
    if (!s || s->v.empty()) {
        sqlite3_result_null(ctx);
    } else {
        const std::size_t n = s->v.size();
        const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(std::clamp(s->percent, 0, 100)) * n + 99) / 100);
        std::nth_element(s->v.begin(), s->v.begin() + static_cast<std::ptrdiff_t>(rank - 1), s->v.end());
        sqlite3_result_double(ctx, s->v[rank - 1]);
    }
    delete s;
}

void valuesStep(sqlite3_context* ctx, int, sqlite3_value** args) {
    Values* s = state(ctx, true);
    if (!s) return sqlite3_result_error_nomem(ctx);
    if (!add(*s, args[0])) sqlite3_result_error_nomem(ctx);
}

// The group's values as one blob of native doubles (NULL when it has none).
void valuesFinish(sqlite3_context* ctx) {
    Values* s = state(ctx, false);
    if (!s || s->v.empty())
        sqlite3_result_null(ctx);
    else
        sqlite3_result_blob64(ctx, s->v.data(), s->v.size() * sizeof(double), SQLITE_TRANSIENT);
    delete s;
}

}  // namespace

void registerNearestRank(sqlite3* db) {
    sqlite3_create_function_v2(db, "nearest_rank", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, step,
                               finish, nullptr);
    sqlite3_create_function_v2(db, "desk_values", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, valuesStep,
                               valuesFinish, nullptr);
}

}  // namespace receiver
