// The store's own limit for one row per report: the minimal peer's one-row table (receipt,
// time received, sender, user agent, body, header columns) committed in batches without
// HTTP, each batch one synced transaction.
//
//   onerow_rate --report FILE --schema FILE (--sqlite FILE | --postgres CONNINFO)
//               [--batch 64] [--seconds 8] [--connections 4]
//
// SQLite: one connection, WAL, synchronous=FULL, one prepared INSERT per row inside
// BEGIN IMMEDIATE ... COMMIT. PostgreSQL: --connections threads, each on its own connection,
// one COPY ... FROM STDIN per batch inside BEGIN ... COMMIT (fsync and synchronous_commit as
// the server has them). The rows are made before each batch's clock starts; each has its own
// nickname and receipt. Prints one line "ONEROWRESULT {...}": rows committed, wall seconds,
// rows/s, CPU of this process per row (the database server's own is not in it), batch p50/p99.
// Exits 1 with a message when the store cannot be opened or a commit fails.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Builds synthetic report rows from one sample report and commits them to SQLite or PostgreSQL in
// fixed-size batches until the time is up, then prints throughput, CPU and latency figures. main
// parses the sample into a Template, and makeRow stamps a fresh name and receipt into a copy of it
// for each row. Either runSqlite loops on the calling thread, or one runPostgresConnection per
// thread does, after main has applied the schema. The loops share only the read-only Template and
// the Tally, which main reads once the work has ended. The first failure sets Tally::failed, which
// ends the other loops at their next check and suppresses the result line.
struct Row {
    std::string receipt, sender, userAgent, body, tool, name, note, os, localTime;
    long long receivedMs = 0, tzMinutes = 0;
    double durationSec = 0;
};

struct Template {
    std::string prefix, suffix;   // the body around the nickname
    nlohmann::json report;
};

// User plus system time of the whole process, all threads together, so main's difference of two
// calls also contains the making of rows, which the batch times leave out.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall-clock time since the epoch, for the stored received_ms; durations use the steady Clock
// instead, which clock adjustments can't move.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives "VO-", five characters, a dash and five more, 14 in all. The alphabet has exactly 32
// characters, so the low five bits of the generator index it evenly and in range.
std::string receipt(std::mt19937_64& rng) {
    static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string s = "VO-";
    for (int i = 0; i < 10; ++i) {
        if (i == 5) s += '-';
        s += alphabet[rng() & 31];
    }
    return s;
}

// n only varies the sender, whose last octet cycles through 1 to 250: n = 249 gives 250 and n =
// 250 gives 1 again. Uniqueness rests on the name passed in and the random receipt.
Row makeRow(const Template& t, const std::string& name, std::mt19937_64& rng, long long n) {
    Row r;
    r.receipt = receipt(rng);
    r.receivedMs = nowMs();
    r.sender = "192.0.2." + std::to_string(n % 250 + 1);
    r.userAgent = "Corvantis/1.0";
    r.body = t.prefix + name + t.suffix;
    // Keys absent from the report fall back to an empty string or zero. The name column comes from
    // the argument, so that it agrees with the name spliced into the body.
    r.tool = t.report.value("tool", "");
    r.name = name;
    r.note = t.report.value("note", "");
    r.os = t.report.value("os", "");
    r.localTime = t.report.value("localTime", "");
    r.tzMinutes = t.report.value("tzMinutes", 0LL);
    r.durationSec = t.report.value("durationSec", 0.0);
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "onerow_rate: cannot read " << path << "\n";
        std::exit(1);
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The figures every committer adds to.
struct Tally {
    // Guards batchMs and rows while committers run; main reads both without it, after the threads
    // are joined.
    std::mutex mu;
    std::vector<double> batchMs;
    long long rows = 0;
    // Atomic because the commit loops poll it without taking mu.
    std::atomic<bool> failed{false};
    void add(double ms, long long n) {
        std::lock_guard<std::mutex> lock(mu);
        batchMs.push_back(ms);
        rows += n;
    }
};

void fail(Tally& tally, const std::string& what) {
    // One lock for all callers, so messages from several connections don't interleave on stderr.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::cerr << "onerow_rate: " << what << "\n";
    tally.failed = true;
}

void runSqlite(const std::string& file, const std::string& schema, const Template& t, int batch, double seconds,
               Tally& tally) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return fail(tally, "cannot open " + file);
    char* err = nullptr;
    const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;" + schema;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        fail(tally, std::string("schema: ") + (err ? err : "?"));
        sqlite3_free(err);
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt* ins = nullptr;
    // Prepared after the setup, since preparing the INSERT needs the reports table to exist.
    sqlite3_prepare_v2(db,
                       "INSERT INTO reports (receipt, received_ms, sender, user_agent, body, tool, name, note, os, "
                       "local_time, tz_minutes, duration_sec) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &ins, nullptr);
    std::mt19937_64 rng(std::random_device{}());
    const auto started = Clock::now();
    long long n = 0;
    // The time is checked only between batches, so the last batch runs to its end and may pass the
    // limit slightly.
    while (!tally.failed && std::chrono::duration<double>(Clock::now() - started).count() < seconds) {
        std::vector<Row> rows;
        // n carries on across batches, so names don't repeat within a run.
        for (int i = 0; i < batch; ++i, ++n) rows.push_back(makeRow(t, "o-" + std::to_string(n), rng, n));
        const auto t0 = Clock::now();
        // IMMEDIATE takes the write lock here rather than at the first INSERT, so waiting for
        // another writer happens at this step.
        bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (const Row& r : rows) {
            if (!ok) break;
            // SQLITE_STATIC makes SQLite keep the pointer without copying; rows is not changed and
            // outlives the step and reset below, so the pointers stay valid.
            sqlite3_bind_text(ins, 1, r.receipt.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 2, r.receivedMs);
            sqlite3_bind_text(ins, 3, r.sender.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, r.userAgent.c_str(), -1, SQLITE_STATIC);
            // Bound as a blob with an explicit length, unlike the text columns, whose -1 means up
            // to the terminating NUL.
            sqlite3_bind_blob(ins, 5, r.body.data(), static_cast<int>(r.body.size()), SQLITE_STATIC);
            sqlite3_bind_text(ins, 6, r.tool.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 7, r.name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 8, r.note.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 9, r.os.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 10, r.localTime.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 11, r.tzMinutes);
            sqlite3_bind_double(ins, 12, r.durationSec);
            ok = sqlite3_step(ins) == SQLITE_DONE;
            // A stepped statement must be reset before its parameters can be bound again for the
            // next row.
            sqlite3_reset(ins);
        }
        if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(tally, std::string("commit: ") + sqlite3_errmsg(db));
            break;
        }
        // Reached only after a successful COMMIT, so the rows of a failed batch are not counted.
        tally.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), batch);
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
}

// COPY's text format: backslash, tab, newline and carriage return escaped.
void copyText(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Writes the bytea hex input form, two digits per byte: '{' (0x7b) becomes 7b. Hex digits need no
// COPY escaping, whatever the body holds.
void copyBytea(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += "\\\\x";   // \x, its backslash escaped for COPY
    // Unsigned, because a negative char would shift to a negative index into hex for bytes above
    // 127.
    for (unsigned char c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// The caller names the status it expects because success differs by command: BEGIN gives
// PGRES_COMMAND_OK, while COPY ... FROM STDIN gives PGRES_COPY_IN.
bool exec(PGconn* c, const char* sql, ExecStatusType want) {
    PGresult* r = PQexec(c, sql);
    const bool ok = PQresultStatus(r) == want;
    PQclear(r);
    return ok;
}

void runPostgresConnection(const std::string& conninfo, const Template& t, int batch, double seconds, int slot,
                           Tally& tally) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        fail(tally, std::string("connect: ") + PQerrorMessage(c));
        PQfinish(c);
        return;
    }
    // Adding the slot separates the connections' seeds even if random_device returned the same
    // value to each.
    std::mt19937_64 rng(std::random_device{}() + static_cast<unsigned>(slot));
    const auto started = Clock::now();
    long long n = 0;
    while (!tally.failed && std::chrono::duration<double>(Clock::now() - started).count() < seconds) {
        std::string data;
        for (int i = 0; i < batch; ++i, ++n) {
            // The slot is part of the name, as each connection counts n from 0: slot 2 makes o2-0,
            // o2-1 and so on.
            const Row r = makeRow(t, "o" + std::to_string(slot) + "-" + std::to_string(n), rng, n);
            copyText(data, r.receipt);
            data += '\t' + std::to_string(r.receivedMs) + '\t';
            copyText(data, r.sender);
            data += '\t';
            copyText(data, r.userAgent);
            data += '\t';
            copyBytea(data, r.body);
            // This order has to match tool, name, note, os, local_time in the COPY column list, as
            // COPY assigns fields by position.
            for (const std::string* s : {&r.tool, &r.name, &r.note, &r.os, &r.localTime}) {
                data += '\t';
                copyText(data, *s);
            }
            data += '\t' + std::to_string(r.tzMinutes) + '\t' + std::to_string(r.durationSec) + '\n';
        }
        // The COPY text is already complete here, so the batch time covers sending and committing
        // but not formatting.
        const auto t0 = Clock::now();
        bool ok = exec(c, "BEGIN", PGRES_COMMAND_OK) &&
                  exec(c,
                       "COPY reports (receipt, received_ms, sender, user_agent, body, tool, name, note, os, local_time, "
                       "tz_minutes, duration_sec) FROM STDIN",
                       PGRES_COPY_IN) &&
                  PQputCopyData(c, data.data(), static_cast<int>(data.size())) == 1 && PQputCopyEnd(c, nullptr) == 1;
        if (ok) {
            // PQputCopyEnd only ends the sending; whether the server accepted the rows is known
            // from this result. The remaining results must then be read until null before the
            // connection takes another command.
            PGresult* r = PQgetResult(c);
            ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            while ((r = PQgetResult(c)) != nullptr) PQclear(r);
        }
        if (!ok || !exec(c, "COMMIT", PGRES_COMMAND_OK)) {
            fail(tally, std::string("copy: ") + PQerrorMessage(c));
            break;
        }
        tally.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), batch);
    }
    PQfinish(c);
}

[[noreturn]] void usage() {
    std::cerr << "usage: onerow_rate --report FILE --schema FILE (--sqlite FILE | --postgres CONNINFO) [--batch 64] "
                 "[--seconds 8] [--connections 4]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string reportFile, schemaFile, sqliteFile, conninfo;
    int batch = 64, connections = 4;
    double seconds = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--report") reportFile = v;
        else if (a == "--schema") schemaFile = v;
        else if (a == "--sqlite") sqliteFile = v;
        else if (a == "--postgres") conninfo = v;
        else if (a == "--batch") batch = std::max(1, std::atoi(v.c_str()));
        else if (a == "--seconds") seconds = std::atof(v.c_str());
        else if (a == "--connections") connections = std::max(1, std::atoi(v.c_str()));
        else usage();
    }
    // The two empty() values are equal when both stores or neither were given, so exactly one is
    // required. Text that isn't a number gives 0 seconds and is refused here too.
    if (reportFile.empty() || schemaFile.empty() || sqliteFile.empty() == conninfo.empty() || seconds <= 0) usage();

    Template t;
    const std::string body = readFile(reportFile);
    try {
        t.report = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        std::cerr << "onerow_rate: " << reportFile << ": " << e.what() << "\n";
        return 1;
    }
    const std::string key = "\"name\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) {
        std::cerr << "onerow_rate: " << reportFile << " has no name field\n";
        return 1;
    }
    // The prefix keeps the opening quote and the suffix starts at the closing one:
    // {"name":"Bob","v":1} with the name o-7 becomes {"name":"o-7","v":1}. The key is matched
    // literally, so a space after the colon counts as no name field.
    t.prefix = body.substr(0, at + key.size());
    t.suffix = body.substr(body.find('"', at + key.size()));
    const std::string schema = readFile(schemaFile);

    Tally tally;
    const double cpu0 = cpuSeconds();
    // Taken before the store is opened, so the printed seconds and rate include connecting and
    // schema setup as well as making rows.
    const auto started = Clock::now();
    if (!sqliteFile.empty()) {
        // SQLite uses one connection whatever was asked for, and the result line prints this
        // value.
        connections = 1;
        runSqlite(sqliteFile, schema, t, batch, seconds, tally);
    } else {
        {
            // The schema is applied once on a connection of its own, before any thread starts, so
            // the threads neither race to create the table nor find it missing.
            PGconn* c = PQconnectdb(conninfo.c_str());
            const bool ok = PQstatus(c) == CONNECTION_OK && exec(c, schema.c_str(), PGRES_COMMAND_OK);
            if (!ok) std::cerr << "onerow_rate: schema: " << PQerrorMessage(c) << "\n";
            PQfinish(c);
            if (!ok) return 1;
        }
        std::vector<std::thread> threads;
        for (int k = 0; k < connections; ++k)
            threads.emplace_back(runPostgresConnection, conninfo, std::cref(t), batch, seconds, k, std::ref(tally));
        for (auto& th : threads) th.join();
    }
    if (tally.failed) return 1;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpuSeconds() - cpu0;
    std::sort(tally.batchMs.begin(), tally.batchMs.end());
    // Indexes the sorted times at p times their number, rounded down: with 50 batches p50 is v[25]
    // and p99 is v[49], the slowest. Without batches it gives 0.
    auto pct = [&](double p) {
        const auto& v = tally.batchMs;
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    };
    std::printf("ONEROWRESULT {\"rows\":%lld,\"batch\":%d,\"connections\":%d,\"seconds\":%.3f,\"rate\":%.1f,"
                "\"cpu_per_report_us\":%.2f,\"batch_p50_ms\":%.3f,\"batch_p99_ms\":%.3f}\n",
                tally.rows, batch, connections, wall, static_cast<double>(tally.rows) / wall,
                cpu / static_cast<double>(std::max(1LL, tally.rows)) * 1e6, pct(0.5), pct(0.99));
    return 0;
}
