// Every limit, time-out and default of the receiver, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

// Room in a connection's read buffer beyond maxHeaderBytes: one read of a body's next bytes.
constexpr std::size_t kReadSlackBytes = 4 * 1024;
// Held by each connection for the header fields of a request and its reply (a larger
// header takes the rest from the heap for that request).
constexpr std::size_t kSessionArenaBytes = 2 * 1024;

// How the store works, shared by every subcommand.
struct StoreSettings {
    int commitThreads = 2;                // PostgreSQL: transactions committing at once (SQLite: 1)
    // A write waiting this long for another's lock fails, and its uploads get 503: SQLite's
    // busy time-out (a shell command and the server waiting for each other's write) and
    // PostgreSQL's lock_timeout on every connection. Short enough that a stop (SIGTERM) with
    // a table locked elsewhere ends within drainTimeoutMs and a little.
    int lockWaitMs = 3000;
    int postgresCommitTimeoutMs = 5000;   // PostgreSQL: statement_timeout of the uploads' commits
    // At the start of serve: SQLite's quick_check reads the file for this long at most (a
    // larger file is checked only in part, and the log says so).
    int sqliteStartCheckMs = 10000;
    // SQLite: the page cache of the writing connection and of the reading one, each at most
    // this many KiB (the status views read some megabytes of slot rows per page, the indexer
    // writes across the tables' newest pages; SQLite's own default is 2,000 KiB).
    int sqliteCacheKiB = 65536;
    int pruneChunk = 1000;                // reports removed per retention transaction
    // export and import: reports read per page of the export and written per batch of the
    // import (what either holds in memory at once).
    int transferPageRows = 500;
    // SQLite's online backup (backup FILE): pages copied per step of sqlite3_backup_step.
    int backupStepPages = 1024;
    // SQLite: after a retention that removed reports, free pages go back to the file system
    // by PRAGMA incremental_vacuum, reclaimStepPages pages a statement (each its own short
    // write transaction), until none is left or reclaimBudgetMs has passed (the rest waits
    // for the next retention). A store made before auto_vacuum=INCREMENTAL gets it from
    // prune --reclaim (one full VACUUM).
    int reclaimStepPages = 512;
    int reclaimBudgetMs = 2000;
    // The desk's nickname, note and system filters narrow their candidates by the grams found
    // in fewer reports than this (counted up to it); when every gram of a filter is that
    // common, the list reads the newest reports one by one instead, and a page of so common
    // a text fills at once. 0: always read one by one.
    long long deskGramPostingsMax = 5000;
};

// The offline location database that names each sender's network (libloc's file format).
struct LocationSettings {
    // The file Debian's `location update` keeps current; libloc's package links it to the
    // packaged file (/usr/share/libloc-location/location.db) until the first update.
    // Empty: no database, every address outside the internal ranges shows as unknown.
    std::string databaseFile = "/var/lib/location/database.db";
    // The file's inode, size and modification time are looked at this often, and a changed
    // file read again (0: only on reload(), that is on SIGHUP).
    int checkSec = 60;
    // Names of autonomous systems kept in memory per database once looked up (libloc's own
    // search for a name is most of a lookup's cost); past this many, further names are
    // looked up each time.
    std::size_t asNamesKept = 20000;
};

// The status views (status board, networks page, charts, /api/status, /api/networks) and
// the rule that colours a figure against its usual level (status/judge.h).
struct StatusSettings {
    // The hosts the status views are about; empty: every host measured by at least
    // gameHostMinShare of the reports of the last gameHostDays days (looked at again every
    // gameHostRefreshSec).
    std::vector<std::string> gameHosts;
    double gameHostMinShare = 0.2;
    int gameHostDays = 7;
    int gameHostRefreshSec = 3600;
    // The status board: its window, the usual level (the same slots of each of the preceding
    // usualDays days), and how often its figures are made again (the page refreshes as often).
    int boardWindowMin = 15;
    int usualDays = 7;
    int boardRefreshSec = 60;
    std::size_t boardTopNetworks = 3;     // networks named per row, most affected reports first
    // A figure is judged only with at least minReports reports from minSenders senders.
    int minReports = 10;
    int minSenders = 5;
    // Red: a loss or failure share at or above badSharePct and at least shareFactor times the
    // usual share; or a p95 at or above badP95Ms and at least p95Factor times the usual p95.
    // Amber: the same with warnSharePct and warnP95Ms, or either threshold alone crossed.
    double badSharePct = 20.0;
    double warnSharePct = 10.0;
    double shareFactor = 3.0;
    double badP95Ms = 150.0;
    double warnP95Ms = 100.0;
    double p95Factor = 1.5;
    // The networks page: its default range, and the longest it reads.
    int networksDefaultMin = 60;
    // A networks report is given again for the same range and host for this long (0: made
    // anew at every request), up to networksKept reports kept at once.
    int networksKeepSec = 60;
    std::size_t networksKept = 16;
    int networksMaxDays = 31;
    std::size_t networksMaxRows = 50;     // networks shown per host and series, worst first
    // The verdict says "most networks" when at least this share of the judged networks is red.
    double mostNetworksShare = 0.5;
    // The charts: their default range, the longest they read, the longest range drawn in
    // 5-minute steps (a longer one is drawn hour by hour), and how often a page whose range
    // ends now reloads itself.
    int chartsDefaultHours = 24;
    int chartsMaxDays = 31;
    int chartsFineMaxHours = 48;
    int chartsRefreshSec = 60;
};

// The incidents the receiver opens and resolves by itself (src/incident/): judged by the
// status views' rule and thresholds (StatusSettings: minReports, minSenders, badSharePct,
// shareFactor, badP95Ms, p95Factor, mostNetworksShare, usualDays), so that an incident and
// the board's red agree.
struct IncidentSettings {
    int evaluateSec = 60;      // how often the figures are judged (by one receiver of a shared database)
    int windowMin = 10;        // the window judged: this many minutes as whole 5-minute slots, the one in progress last
    int quietSec = 900;        // an incident is resolved after this long with nothing red
};

// Alerts to the administrators' webhooks (src/alert/) and their outbox in the store.
struct AlertSettings {
    // The key that seals each alert's webhook address and signing secret in the store: 64 hex
    // digits, made (mode 0600) by the first alert add; receivers sharing a database share it.
    std::string keyFile = "/etc/corvantis-receiver/alert.key";
    // The desk's address as the administrators open it (https://desk.example/): a message
    // links to its incident there. Empty: no link.
    std::string deskUrl;
    // A PEM file of the CAs a webhook's certificate is verified against instead of the
    // system's (a private CA; the tests' own).
    std::string caFile;
    int connectTimeoutMs = 5000;          // a webhook's connection (and TLS handshake) must be made in this
    int timeoutMs = 15000;                // one post, connection and answer included, must end in this
    // A post that timed out, could not connect, or was answered 5xx or 429 is tried again
    // after retryFirstMs, the pause doubling with each try up to retryMaxMs (a Retry-After
    // longer than the pause is waited, up to retryMaxMs); after giveUpSec since the message
    // was queued it is marked failed.
    int retryFirstMs = 10000;
    int retryMaxMs = 3600000;
    int giveUpSec = 86400;
    // The sender looks for due messages this often (and at once after queueing one itself).
    int pollMs = 1000;
    // A claimed message is the claimer's for this long: longer than timeoutMs, so that another
    // receiver takes it over only from a sender that died while posting.
    int leaseMs = 60000;
    std::size_t claimBatch = 16;          // messages claimed at once (at most one per alert)
    int countsRefreshMs = 5000;           // the waiting messages for /metrics are counted this often at most
    std::size_t answerMaxBytes = 16 * 1024;   // a webhook's answer is read this far at most, then dropped
    // Sent and failed messages are kept this many days (for the desk), then removed by the
    // sender, which looks every forgetEveryMs.
    int keepDays = 90;
    int forgetEveryMs = 3600000;
    std::size_t deskRows = 50;            // /desk/alerts: the newest messages shown (and as many failed ones)
    int testWaitMs = 30000;               // alert test: waits this long at most for a serving receiver's delivery
};

struct Config {
    // Where the reports are kept.
    std::string dataDir = "/var/lib/corvantis-receiver";
    std::string database;                 // empty: SQLite file in dataDir
    int keepDays = 180;                   // reports older than this are removed
    int retentionIntervalSec = 3600;      // how often the retention runs while serving
    int storeSizeRefreshSec = 60;         // corvantis_store_bytes is measured again this often at most

    // Listening.
    std::string listen = "127.0.0.1:8080";
    std::string tlsCert;
    std::string tlsKey;                   // both reread on SIGHUP
    int hstsMaxAgeSec = 31536000;         // TLS: Strict-Transport-Security max-age (0: not sent)
    std::vector<std::string> trustedProxies;   // CIDRs whose X-Forwarded-For is believed
    std::string uploadPath = "/api/quillop";
    std::string portFile;                 // when set, the bound port is written there
    int ioThreads = 4;
    int readerThreads = 2;                // reading the store for the administrators' requests

    // Limits that hold under abuse.
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t userAgentMaxBytes = 200;  // kept of a report's User-Agent header (whole characters)
    // The request line and header fields of one request together, and with them the chunk
    // extensions and trailer fields of a chunked body (431 past it). A chunked body on the
    // wire, framing included, is at most maxBodyBytes + maxHeaderBytes (413 past it). A
    // connection's read buffer holds at most maxHeaderBytes + kReadSlackBytes.
    std::size_t maxHeaderBytes = 8 * 1024;
    int requestTimeoutMs = 10000;         // a whole request (or a TLS handshake) must arrive in this
    int idleTimeoutMs = 15000;            // a kept-alive connection waiting for its next request
    // After a last reply (a refusal, Connection: close) what the client still sends is read
    // and dropped for this long, or this many bytes, before the close: the reply is not
    // lost to a reset.
    int closeLingerMs = 2000;
    std::size_t closeLingerBytes = 256 * 1024;
    std::size_t maxConnections = 2048;
    // Open connections from one address (an IPv6 sender: its /64) at most; a trusted proxy
    // is not held to it. Enough for a household or an internet café behind one address.
    std::size_t maxConnectionsPerAddress = 64;
    double ratePerMinute = 60.0;          // uploads per address, refilled continuously
    double rateBurst = 20.0;              // bucket size
    std::size_t rateTableMax = 100000;    // addresses tracked at once

    // Storing.
    int dedupWindowSec = 600;             // the same body from the same address returns its first receipt
    std::size_t maxBatch = 512;           // reports committed in one transaction
    std::size_t maxQueue = 8192;          // reports waiting for a commit before 503
    // PostgreSQL: a commit thread that finds fewer than commitGatherReports waiting gathers
    // for up to commitGatherMs more before it commits (fewer, larger transactions).
    std::size_t commitGatherReports = 64;
    int commitGatherMs = 2;
    // The indexer: reports derived in one transaction at most. SQLite runs it on the commit
    // thread in steps of sqliteIndexStep reports, when no upload waits and at least every
    // sqliteIndexEveryCommits commits. PostgreSQL runs one indexer among the receivers
    // sharing the database; the others try for its lock every indexerRetryMs. An indexer
    // with nothing to do looks again every indexerIdleMs (reports stored by other programs),
    // and the queue's length and age for /metrics are read at most every indexerBacklogMs.
    std::size_t indexerBatch = 2000;
    std::size_t sqliteIndexStep = 64;
    int sqliteIndexEveryCommits = 8;
    int indexerRetryMs = 3000;
    int indexerIdleMs = 500;
    int indexerBacklogMs = 1000;
    int unavailableRetryAfterSec = 5;     // Retry-After of a 503
    // GET /healthz: 503 while the last commit failed; otherwise a read of the store that
    // must answer within healthProbeTimeoutMs (else 503), its answer reused for
    // healthProbeReuseMs; at most healthWaitersMax requests wait on one probe.
    int healthProbeTimeoutMs = 500;
    int healthProbeReuseMs = 250;
    std::size_t healthWaitersMax = 1024;
    StoreSettings store;
    LocationSettings location;
    StatusSettings status;
    IncidentSettings incidents;
    AlertSettings alert;

    // Reading back.
    int listDefaultLimit = 50;
    int listMaxLimit = 500;

    // The administrators' desk (web pages under /desk/).
    int deskSessionSec = 8 * 3600;        // a sign-in lasts this long, then sign in again
    int deskLoginFreeFailures = 5;        // wrong passwords from one address before it must wait
    int deskLoginDelayMs = 2000;          // the first wait; it doubles with each further failure
    int deskLoginMaxDelayMs = 300000;
    int deskLoginForgetSec = 900;         // an address or account without failures this long starts afresh
    std::size_t deskLoginTableMax = 100000;   // addresses (and accounts) tracked at once; the quietest go first
    int deskLoginAccountFreeFailures = 10;    // wrong passwords for one account, from anywhere, before it waits
    int deskLoginAccountMaxDelayMs = 60000;   // an account's wait at most: a delay, never a lock-out
    int deskLoginKnownDays = 30;          // an address that signed in to an account is not held by its wait
    int deskPageSize = 50;                // rows of the recent list
    int deskExportMaxRows = 100000;       // rows of one CSV or JSON-lines export
    int deskExportPageRows = 100;         // rows read and written at a time (the store's reader is held for one page)
    int deskExportsAtOnce = 2;            // exports in progress at once (each on its own thread)
    int deskOverviewDefaultHours = 24;
    int deskOverviewMaxDays = 31;
    // The list and the overview say that their figures are behind when the oldest report
    // waiting for the indexer was queued longer ago than this.
    int deskIndexLagNoticeSec = 5;
    std::size_t deskOverviewMaxTargets = 12;   // host and port pairs charted hour by hour
    int deskUtcOffsetMin = 480;           // the desk shows and reads times in UTC+8
    int deskStaticMaxAgeSec = 31536000;   // styles and scripts are named by their content
    // The incidents on the desk: those ended in the last deskIncidentsRecentDays days after the
    // open ones (at most deskIncidentsRecentMax), an incident's chart from
    // deskIncidentChartLeadMin minutes before it began, and a note's length at most (a posted
    // field is cut at 512 bytes before it is read).
    int deskIncidentsRecentDays = 7;
    std::size_t deskIncidentsRecentMax = 100;
    int deskIncidentChartLeadMin = 60;
    std::size_t deskNoteMaxChars = 150;
    // /desk/maintenance: the windows listed, from deskMaintenanceShownDays days back on.
    int deskMaintenanceShownDays = 30;
    // Colours of the report page: above "bad" is red, above "warn" amber.
    double deskLossWarnPct = 0.0;
    double deskLossBadPct = 2.0;
    double deskAvgWarnMs = 80.0;
    double deskAvgBadMs = 150.0;
    double deskJitterWarnMs = 20.0;
    double deskJitterBadMs = 50.0;
    double deskLossShareWarnPct = 5.0;    // the overview's share of reports with any loss
    double deskLossShareBadPct = 10.0;
    std::size_t deskPasswordMinChars = 10;   // user add and user passwd: characters at least
    // Password hashing (Argon2id): libsodium's "interactive" limits.
    unsigned long long deskPwhashOps = 2;
    std::size_t deskPwhashMemBytes = 64u * 1024 * 1024;

    // Shutdown.
    int drainTimeoutMs = 8000;            // SIGTERM: in-flight work must end within this

    // The log on standard error (util/log.h).
    std::string logFormat = "text";       // "text", or "json": one object per line
    bool logHealthRequests = false;       // GET /healthz and /metrics in the access log too
    // Request lines are gathered and written by one write when this many bytes are
    // buffered, every accessLogFlushMs, before any event line, and at a stop.
    std::size_t accessLogBufferBytes = 64 * 1024;
    int accessLogFlushMs = 200;
};

}  // namespace receiver
