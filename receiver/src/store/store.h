// Where the reports are kept: an SQLite file or a PostgreSQL database, behind five interfaces
// (reports, tokens, the desk's accounts, the desk's queries, moving the contents) that Store joins.
//
// The commit threads write the reports; the indexer derives the desk's data from them (on
// SQLite on the commit thread, its one writer; on PostgreSQL on a thread of its own); reads
// may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/config.h"
#include "intake/incoming.h"
#include "intake/report.h"
#include "store/desk_types.h"
#include "store/status_types.h"
#include "util/clock.h"

namespace receiver {

// The store cannot take or give data right now (disk full, database gone); a caller
// answers 503 and the next call tries again.
struct StoreUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The store cannot be used as it is (missing, damaged, read-only, not writable by this
// user): what() is a message for the administrator naming the file or database and what to
// do; the subcommand stops with it.
struct StoreRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a subcommand opens its store.
struct OpenOptions {
    bool create = true;   // false: a data folder or database without a store is refused
    // A quick integrity check (SQLite, bounded by sqliteStartCheckMs) and a write probe (a
    // real write and its commit on SQLite; on PostgreSQL a writable session and the rights
    // to read and write every table), refused when either fails.
    bool check = false;
};

// One administrators' token as the shell lists it (its hash stays in the store).
struct TokenInfo {
    std::string name;
    std::int64_t createdMs = 0;
};

// What a commit gave one report of its batch.
struct Committed {
    std::string receipt;
    bool duplicate = false;       // the receipt is an earlier one: the report was not stored again
};

struct Stored {
    std::string receipt;
    std::int64_t receivedMs = 0;
    std::string sender;
    std::string userAgent;
    std::string body;
    // Summary fields, also filled in lists (where body stays empty).
    std::string name, note, os, localTime;
    int tzMinutes = 0;
    double durationSec = 0;
    std::vector<std::string> hosts;
    std::int64_t id = 0;
    std::optional<Network> network;   // get(): the sender's network, once the indexer has derived it
};

// What one pass of the indexer did.
struct IndexPass {
    bool leader = true;         // PostgreSQL: this store's indexer holds the lock of the one indexer
    std::size_t indexed = 0;    // reports whose derived data it committed
};

// The indexer's queue: reports stored and not yet indexed, and when the oldest was queued.
struct IndexBacklog {
    std::int64_t pending = 0;
    std::optional<std::int64_t> oldestQueuedMs;
};

struct ListQuery {
    std::optional<std::int64_t> fromMs, toMs;   // received time, from inclusive, to exclusive
    std::optional<std::string> name, host;
    std::optional<std::int64_t> beforeMs, beforeId;   // cursor: strictly older than this
    int limit = 50;
};

// The reports: committing batches, reading them back, retention, the store's health.
class ReportStore {
public:
    virtual ~ReportStore() = default;

    // Stores a batch in one durable transaction and returns one result per report, in the
    // batch's order: a new receipt, or the earlier one (duplicate) when the same body came from
    // the same address since dedupSinceMs or earlier in the batch. Throws StoreUnavailable when
    // nothing was committed. Commits with different slots (0 .. commitSlots() - 1) may run at
    // the same time.
    virtual std::vector<Committed> commit(const std::vector<const Incoming*>& batch, std::int64_t dedupSinceMs,
                                          int slot = 0) = 0;
    virtual int commitSlots() const { return 1; }

    virtual std::optional<Stored> get(const std::string& receipt) = 0;
    virtual std::vector<Stored> list(const ListQuery& query) = 0;
    virtual std::int64_t count() = 0;
    virtual bool healthy() = 0;
    // A real write committed (the schema version written again as it is; on PostgreSQL after
    // checking the session may write every table). Throws StoreUnavailable or StoreRefused
    // when it cannot; called where a commit may run (the commit thread), never beside one.
    virtual void probeWrite() = 0;

    // Removes whole hours: the reports received before the start of beforeMs's hour, and
    // those hours' figures; returns how many reports went.
    virtual std::int64_t prune(std::int64_t beforeMs) = 0;

    // The indexer: takes up to limit queued reports (oldest first), derives their targets,
    // series, summaries, grams and hourly figures from their stored bodies, and in one
    // transaction writes them and removes the reports from the queue; a report indexed before
    // (queued again) has its rows written again and adds nothing to the hours twice.
    // beforeCommit runs inside that transaction after the derived rows are written (a throw
    // rolls it all back). PostgreSQL: only the store whose indexer connection holds the lock
    // of the one indexer among every receiver sharing the database indexes (leader); the
    // lock is tried on each call and goes when that session ends. Throws StoreUnavailable.
    // Called from one thread at a time; on SQLite from the commit thread (one writer).
    virtual IndexPass indexBatch(std::size_t /*limit*/, const std::function<void()>& /*beforeCommit*/ = {}) {
        return {};
    }
    virtual IndexBacklog indexBacklog() { return {}; }
    // The location database the indexer looks each report's sender up in; none (the default):
    // every sender outside the internal ranges is Unknown. Set before the first indexBatch; the
    // locator outlives the store's indexing.
    void useLocator(const Locator* locator) { locator_ = locator; }
    // SQLite: indexing shares the one writer, so it runs on the commit thread between commits.
    virtual bool indexesOnCommitThread() const { return true; }
    // PostgreSQL: the commit threads gather a batch for a short window before committing.
    virtual bool gathersBatches() const { return false; }

protected:
    // The sender's network as the indexer stores it.
    Network networkOf(const std::string& sender) const;

private:
    const Locator* locator_ = nullptr;
};

// The administrators' tokens for the read API (their hashes only).
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Tokens: a name may have several alive at once (a rotation: make a new one, move the
    // tools to it, revoke the old). addToken: false, and nothing stored, when the name has a
    // token already and alongside is false. revokeToken: removes the name's tokens, all of
    // them or all but the newest (keepNewest), and returns how many went.
    virtual bool addToken(const std::string& name, const std::string& hash, std::int64_t nowMs,
                          bool alongside = false) = 0;
    virtual int revokeToken(const std::string& name, bool keepNewest = false) = 0;
    virtual std::vector<std::string> tokenHashes() = 0;
    virtual std::vector<std::string> tokenNames() = 0;    // each name once, in order
    virtual std::vector<TokenInfo> tokens() = 0;           // by name, then oldest first
};

// The desk's users and their sign-in sessions.
class AccountStore {
public:
    virtual ~AccountStore() = default;

    // The administrators' desk. addUser: false when the name is taken; setUserPassword and
    // removeUser: false when there is no such user, and both end the user's sessions.
    virtual bool addUser(const std::string& name, const std::string& passwordHash, std::int64_t nowMs) = 0;
    virtual bool setUserPassword(const std::string& name, const std::string& passwordHash) = 0;
    virtual bool removeUser(const std::string& name) = 0;
    virtual std::optional<std::string> userPasswordHash(const std::string& name) = 0;
    virtual std::vector<std::string> userNames() = 0;

    // Stores a session (removing the expired ones); findSession gives it while it has not
    // expired at nowMs; endSession removes it.
    virtual void addSession(const DeskSession& session) = 0;
    virtual std::optional<DeskSession> findSession(const std::string& idHash, std::int64_t nowMs) = 0;
    virtual void endSession(const std::string& idHash) = 0;
};

// What the desk's pages and exports read: the filtered list (with the bodies for an export)
// and the overview's figures.
class DeskQueries {
public:
    virtual ~DeskQueries() = default;

    virtual std::vector<DeskRow> deskList(const DeskQuery& query) = 0;
    // The figures of the whole hours from fromMs's hour to the hour of toMs - 1, merged from
    // the hourly figures the indexer keeps (reports not yet indexed are not in them).
    virtual DeskOverview deskOverview(std::int64_t fromMs, std::int64_t toMs) = 0;
    // How far the indexer is behind, for the desk's notice.
    virtual IndexBacklog deskIndexBacklog() { return {}; }
};

// What the status views read (store/status_types.h). Reports not yet indexed are in none of
// these but senders, which counts the stored reports. Throw StoreUnavailable.
class StatusQueries {
public:
    virtual ~StatusQueries() = default;

    // The slots' figures as query asks: merged over [fromSlot, toSlot) per series and network,
    // or per step of slotsPerStep slots (each row's slot the step's first), in order of
    // series, network, slot. Rows with no reports are left out.
    virtual std::vector<StatusRow> statusFigures(const StatusQuery& query) = 0;
    // Distinct senders of the reports received in [fromMs, toMs) that have a target with one
    // of hosts (empty: any host), per host and network and per host (kNetAll), ordered by host
    // and network. A report not yet indexed counts in the network its sender has now.
    virtual std::vector<SenderCount> statusSenders(std::int64_t fromMs, std::int64_t toMs,
                                                   const std::vector<std::string>& hosts) = 0;
    // Every host of the indexed reports received in [fromMs, toMs) with the number of reports
    // that had it (a report once per target with the host), most first, then by host; total:
    // every indexed report of the range.
    virtual std::vector<HostCount> hostCounts(std::int64_t fromMs, std::int64_t toMs, std::int64_t& total) = 0;
    // The names of these networks (AS numbers), as the latest indexed report gave them, by
    // AS number; a network no kept report came from is left out.
    virtual std::vector<NetworkName> networkNames(const std::vector<std::int64_t>& nets) = 0;
};

// What export writes and import reads back: every report with the facts of its arrival (its
// derived data is made again from the body), every token's hash, every desk user.
struct ReportRecord {
    std::string receipt;
    std::int64_t receivedMs = 0;
    std::string sender, userAgent;
    std::string body;             // exactly as stored
};
struct TokenRecord {
    std::string name, sha256;
    std::int64_t createdMs = 0;
};
struct UserRecord {
    std::string name, passwordHash;
    std::int64_t createdMs = 0;
};

// What a store holds of what export writes.
struct StoreContents {
    std::int64_t reports = 0, tokens = 0, users = 0;
    bool empty() const { return reports == 0 && tokens == 0 && users == 0; }
};

// Export's receiver of the rows, called in this order: every token, every user, then the
// reports a page at a time (by id, oldest first). A throw ends the export.
struct ExportSink {
    std::function<void(const TokenRecord&)> token;
    std::function<void(const UserRecord&)> user;
    std::function<void(const std::vector<ReportRecord>&)> reports;
};

// One part of an import; the reports' fields were read from their bodies by the caller.
struct ImportBatch {
    std::vector<TokenRecord> tokens;
    std::vector<UserRecord> users;
    std::vector<std::pair<std::string, Incoming>> reports;   // receipt, the report as it arrived
    void clear() {
        tokens.clear();
        users.clear();
        reports.clear();
    }
};

// Moving a store's contents to another store (export and import).
class TransferStore {
public:
    virtual ~TransferStore() = default;

    // The reports, tokens and users, counted in one snapshot.
    virtual StoreContents contents() = 0;
    // Gives sink every token, user and report (see ExportSink), reports read pageRows at a
    // time, all from one snapshot (SQLite: one read transaction; PostgreSQL: one REPEATABLE
    // READ, READ ONLY transaction), so that reports committed meanwhile are all in or all
    // out. Sessions are not given. Throws StoreUnavailable, or what the sink threw.
    virtual void exportAll(std::size_t pageRows, const ExportSink& sink) = 0;
    // Fills an empty store in ONE transaction: next(batch) fills the cleared batch and
    // returns true, or returns false when nothing is left (that call's batch is not read);
    // each batch is written as it comes (tokens, users, reports
    // with the receipt, time, sender, user agent and body given), the reports queued for the
    // indexer, with no rows of the retry rule. A throw from next() or from the store rolls
    // everything back: the store is as it was. Throws StoreRefused, naming what the store
    // has, when it has any report, token or user; StoreUnavailable when it cannot write.
    virtual void importAll(const std::function<bool(ImportBatch&)>& next) = 0;
};

// One store as a subcommand opens it: every part above, on one SQLite file or one database.
// Each caller takes the narrowest part it needs.
class Store : public ReportStore,
              public TokenStore,
              public AccountStore,
              public DeskQueries,
              public StatusQueries,
              public TransferStore {};

// "postgresql://..." or "postgres://..." opens PostgreSQL (connections are made when first
// used); otherwise the SQLite file reports.db in dataDir (created with the folder when
// missing and options.create), which has one writer. Migrates the schema. Throws
// StoreRefused for a store that options refuse, StoreUnavailable when it cannot be reached.
std::unique_ptr<Store> openStore(const std::string& dataDir, const std::string& database,
                                 const StoreSettings& settings = StoreSettings{},
                                 const OpenOptions& options = OpenOptions{});

// Throws StoreRefused, naming what contents counts, unless it is empty (import's rule).
void refuseUnlessEmpty(const StoreContents& contents);

std::unique_ptr<Store> openSqliteStore(const std::string& path, const StoreSettings& settings,
                                       const OpenOptions& options = OpenOptions{});
std::unique_ptr<Store> openPostgresStore(const std::string& url, const StoreSettings& settings,
                                         const OpenOptions& options = OpenOptions{});

}  // namespace receiver
