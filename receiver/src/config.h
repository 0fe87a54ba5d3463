// Every limit, time-out and default of the receiver, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

// How the store works, shared by every subcommand.
struct StoreSettings {
    int commitThreads = 4;                // PostgreSQL: transactions committing at once (SQLite: 1)
    int sqliteBusyTimeoutMs = 5000;       // a shell command waiting for the server's write, and back
    int pruneChunk = 1000;                // reports removed per retention transaction
    // SQLite: how long (virtual machine steps) the desk's nickname, note and system filters
    // read the newest reports one by one before asking the trigram index instead; a page
    // of a common text fills quickly by reading, a rare one is found at once by the index.
    // 0: straight to the index.
    long long sqliteDeskScanSteps = 100000;
};

struct Config {
    // Where the reports are kept.
    std::string dataDir = "/var/lib/corvantis-receiver";
    std::string database;                 // empty: SQLite file in dataDir
    int keepDays = 180;                   // reports older than this are removed
    int retentionIntervalSec = 3600;      // how often the retention runs while serving

    // Listening.
    std::string listen = "127.0.0.1:8080";
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> trustedProxies;   // CIDRs whose X-Forwarded-For is believed
    std::string uploadPath = "/api/quillop";
    std::string portFile;                 // when set, the bound port is written there
    int ioThreads = 4;
    int readerThreads = 2;                // reading the store for the administrators' requests

    // Limits that hold under abuse.
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxHeaderBytes = 8 * 1024;
    int requestTimeoutMs = 10000;         // a whole request (or a TLS handshake) must arrive in this
    int idleTimeoutMs = 15000;            // a kept-alive connection waiting for its next request
    std::size_t maxConnections = 2048;
    double ratePerMinute = 60.0;          // uploads per address, refilled continuously
    double rateBurst = 20.0;              // bucket size
    std::size_t rateTableMax = 100000;    // addresses tracked at once

    // Storing.
    int dedupWindowSec = 600;             // the same body from the same address returns its first receipt
    std::size_t maxBatch = 512;           // reports committed in one transaction
    std::size_t maxQueue = 8192;          // reports waiting for a commit before 503
    int unavailableRetryAfterSec = 5;     // Retry-After of a 503
    StoreSettings store;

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
    std::size_t deskOverviewMaxTargets = 12;   // host and port pairs charted hour by hour
    int deskUtcOffsetMin = 480;           // the desk shows and reads times in UTC+8
    int deskStaticMaxAgeSec = 31536000;   // styles and scripts are named by their content
    // Colours of the report page: above "bad" is red, above "warn" amber.
    double deskLossWarnPct = 0.0;
    double deskLossBadPct = 2.0;
    double deskAvgWarnMs = 80.0;
    double deskAvgBadMs = 150.0;
    double deskJitterWarnMs = 20.0;
    double deskJitterBadMs = 50.0;
    double deskLossShareWarnPct = 5.0;    // the overview's share of reports with any loss
    double deskLossShareBadPct = 10.0;
    // Password hashing (Argon2id): libsodium's "interactive" limits.
    unsigned long long deskPwhashOps = 2;
    std::size_t deskPwhashMemBytes = 64u * 1024 * 1024;

    // Shutdown.
    int drainTimeoutMs = 8000;            // SIGTERM: in-flight work must end within this
};

}  // namespace receiver
