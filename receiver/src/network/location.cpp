// The location database behind Locator: libloc's database of one file, swapped whole when
// the file is read again, and the watcher that notices a replaced file.
#include "network/location.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

extern "C" {
#include <libloc/as.h>
#include <libloc/country.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include "network/ranges.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {

// Known leaves the switch for the empty string. With no default case, a compiler that checks enum
// switches can point out a kind added later.
const char* networkKindText(NetworkKind kind) {
    switch (kind) {
        case NetworkKind::Inside: return "內網";
        case NetworkKind::Unknown: return "未知";
        case NetworkKind::Known: break;
    }
    return "";
}

namespace {

// A lookup in libloc counts references with plain integers and formats the address into a
// buffer of the library's own (for its debug messages): one lookup at a time, across all
// databases (the one in use and one a slow lookup still holds).
std::mutex lookups;

}  // namespace

// The result of one read of the file. read() fills it before sharing it; after that only asNames
// changes. Lookups hold it by shared_ptr, so the last holder to let go frees it.
struct Locator::Database {
    loc_ctx* ctx = nullptr;
    loc_database* db = nullptr;
    std::size_t asNamesKept = 0;
    std::unordered_map<std::uint32_t, std::string> asNames;   // under lookups
    std::int64_t createdAt = 0;
    std::string vendor;
    std::size_t ases = 0;

    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Either pointer may be null here, because read() drops a half-built Database when a step
    // fails.
    ~Database() {
        if (db)
            loc_database_unref(db);
        if (ctx)
            loc_unref(ctx);
    }

    // Needs a non-null db, which holds for every Database that read() puts in use. The lock covers
    // the whole body, including the name cache. An address the database does not contain comes
    // back as Unknown.
    Network find(const in6_addr& address) {
        Network out;
        std::lock_guard<std::mutex> lock(lookups);
        loc_network* network = nullptr;
        if (loc_database_lookup(db, &address, &network) != 0 || !network)
            return out;
        out.asn = loc_network_get_asn(network);
        const char* code = loc_network_get_country_code(network);
        if (code && loc_country_code_is_valid(code))
            out.country = code;
        // The number and country have been copied into out by now, so the network can be released.
        loc_network_unref(network);
        // Number 0 means no autonomous system, so there is no name to search for.
        if (out.asn != 0) {
            const auto kept = asNames.find(out.asn);
            if (kept != asNames.end()) {
                out.asName = kept->second;
            } else {
                loc_as* as = nullptr;
                if (loc_database_get_as(db, &as, out.asn) == 0 && as) {
                    if (const char* name = loc_as_get_name(as))
                        out.asName = name;
                    loc_as_unref(as);
                }
                // The first asNamesKept numbers stay for the life of this Database and nothing is
                // evicted: with a limit of 2, a third number is read from the database each time.
                // An empty name is kept too, which saves repeating a search that found nothing.
                if (asNames.size() < asNamesKept)
                    asNames.emplace(out.asn, out.asName);
            }
        }
        // A network entry with neither a number nor a valid country tells the reader nothing, so
        // it stays Unknown.
        if (out.asn != 0 || !out.country.empty())
            out.kind = NetworkKind::Known;
        return out;
    }
};

namespace {

// libloc writes its own errors to standard error, several lines for one failure: the
// receiver logs one line of its own instead.
void quiet(loc_ctx*, int, const char*, int, const char*, const char*, va_list) {}

// The first ten characters of the ISO text are the date: 86400 gives 1970-01-02.
std::string day(std::int64_t unixSec) { return isoTime(unixSec * 1000).substr(0, 10); }

}  // namespace

Locator::Locator(const LocationSettings& settings)
    : file_(settings.databaseFile), asNamesKept_(settings.asNamesKept) {
    if (file_.empty()) {
        logWarning("location database: none configured; every sender outside the internal ranges shows as unknown");
        return;
    }
    {
        // read() expects readMutex_ to be held. Its result is ignored because a failed first read
        // still leaves a usable Locator, which a later check or reload can fill.
        std::lock_guard<std::mutex> lock(readMutex_);
        read("read");
    }
    // The thread starts last, when every member it touches exists and the first read is done. The
    // interval is captured by value because settings belongs to the caller.
    if (settings.checkSec > 0)
        watcher_ = std::thread([this, sec = settings.checkSec] {
            nameThisThread("location");
            watch(sec);
        });
}

Locator::~Locator() {
    {
        // Setting the flag under the mutex keeps watch() from missing the signal between testing
        // the flag and going to sleep.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    // Not joinable when no thread was started. A check already under way is finished first, so the
    // thread never outlives the members it uses.
    if (watcher_.joinable())
        watcher_.join();
}

std::shared_ptr<Locator::Database> Locator::current() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    return current_;
}

Network Locator::lookup(std::string_view address) const {
    in6_addr a{};
    if (!parseAddress(address, a))
        return Network{};
    return lookup(a);
}

// Special ranges are settled first, so internal addresses are recognized even with no database
// loaded, and they never take the libloc lock.
Network Locator::lookup(const in6_addr& address) const {
    switch (specialRange(address)) {
        case SpecialRange::Inside: {
            Network inside;
            inside.kind = NetworkKind::Inside;
            return inside;
        }
        case SpecialRange::Nowhere: return Network{};
        case SpecialRange::None: break;
    }
    // This copy keeps the database alive through find(), even if a read swaps in another
    // meanwhile.
    const std::shared_ptr<Database> database = current();
    return database ? database->find(address) : Network{};
}

// Unlike checkFile(), reads even when the file looks unchanged.
bool Locator::reload() {
    if (file_.empty())
        return false;
    std::lock_guard<std::mutex> lock(readMutex_);
    return read("read again on request");
}

bool Locator::checkFile() {
    if (file_.empty())
        return false;
    // Held across both the comparison and the read, so a reload() on another thread cannot change
    // tried_ in between.
    std::lock_guard<std::mutex> lock(readMutex_);
    struct stat st{};
    // A missing file compares as the empty Identity. Its disappearance therefore triggers one
    // failed read, which stores that same empty Identity, and later checks stay quiet until a file
    // appears.
    const Identity now = ::stat(file_.c_str(), &st) == 0 ? identityOf(st) : Identity{};
    if (now == tried_)
        return false;
    return read("read again after a change");
}

Locator::Identity Locator::identityOf(const struct stat& st) {
    Identity out;
    out.exists = true;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return out;
}

// Builds a new Database aside, with problem left empty as long as each step succeeds. Only a
// complete one replaces current_; on failure it is discarded on return and just problem_ changes.
bool Locator::read(const char* why) {
    std::string problem;
    Identity identity;
    auto fresh = std::make_shared<Database>();
    fresh->asNamesKept = asNamesKept_;
    std::FILE* f = std::fopen(file_.c_str(), "re");
    if (!f) {
        problem = std::strerror(errno);
    } else {
        struct stat st{};
        // Taken from the open file, not the path, so the identity belongs to the file being read
        // even if another is renamed over it now. If fstat fails, st stays zeroed and the
        // regular-file test below refuses it.
        if (::fstat(fileno(f), &st) == 0)
            identity = identityOf(st);
        if (!S_ISREG(st.st_mode)) {
            problem = "not a regular file";
        } else if (loc_new(&fresh->ctx) != 0) {
            problem = "out of memory";
        } else {
            // Set before the database is opened, so that errors from opening it are silenced too.
            loc_set_log_fn(fresh->ctx, quiet);
            // Cleared so that a value left by an earlier call is not reported as the cause.
            errno = 0;
            if (loc_database_new(fresh->ctx, &fresh->db, f) != 0 || !fresh->db) {
                // Keeps the destructor from releasing whatever a failed open left in the pointer.
                fresh->db = nullptr;
                problem = errno ? std::string("not a location database (") + std::strerror(errno) + ")"
                                : "not a location database";
            } else if ((fresh->createdAt = static_cast<std::int64_t>(loc_database_created_at(fresh->db))) <= 0) {
                problem = "no creation time: not a complete location database";
            }
        }
        std::fclose(f);   // libloc keeps a descriptor of its own
    }
    // Recorded for failures as well, which is what stops checkFile() from retrying the same broken
    // file.
    tried_ = identity;

    if (problem.empty()) {
        if (const char* vendor = loc_database_get_vendor(fresh->db))
            fresh->vendor = vendor;
        fresh->ases = loc_database_count_as(fresh->db);
        // Copied out because fresh is moved away before the log line needs them.
        const std::int64_t created = fresh->createdAt;
        const std::size_t ases = fresh->ases;
        {
            // The database and problem_ change under one lock, so info() never pairs a new
            // database with an old error.
            std::lock_guard<std::mutex> lock(currentMutex_);
            current_ = std::move(fresh);
            problem_.clear();
        }
        logInfo("location database %s: %s, created %s, autonomous systems: %zu", file_.c_str(), why,
                 day(created).c_str(), ases);
        return true;
    }
    std::shared_ptr<Database> kept;
    {
        std::lock_guard<std::mutex> lock(currentMutex_);
        // Holding a reference lets the log line below read createdAt after the lock is released.
        kept = current_;
        problem_ = problem;
    }
    if (kept)
        logWarning("location database %s: not %s: %s; keeping the one created %s", file_.c_str(), why,
                 problem.c_str(), day(kept->createdAt).c_str());
    else
        logWarning("location database %s: not %s: %s; every sender outside the internal ranges shows as unknown",
                 file_.c_str(), why, problem.c_str());
    return false;
}

void Locator::watch(int checkSec) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // wait_for returns false when the interval passes, which runs a check, and true once stopping_
    // is set, which ends the loop. The flag is tested before each sleep, so a stop requested
    // during a check is noticed at once.
    while (!stopSignal_.wait_for(lock, std::chrono::seconds(checkSec), [this] { return stopping_; })) {
        // Released during the check so that the destructor can set stopping_ without waiting for a
        // read of the file.
        lock.unlock();
        checkFile();
        lock.lock();
    }
}

LocationInfo Locator::info() const {
    LocationInfo out;
    out.file = file_;
    // file_ is const and needs no lock; the rest is copied under one. After a failed reload both
    // createdAt and problem can be set: the older database is still in use.
    std::lock_guard<std::mutex> lock(currentMutex_);
    if (current_) {
        out.createdAt = current_->createdAt;
        out.vendor = current_->vendor;
    }
    out.problem = problem_;
    return out;
}

}  // namespace receiver
