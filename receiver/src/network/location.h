// The sender's network: its autonomous system and country, looked up in an offline
// location database (libloc's file format), or the internal ranges without one.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/config.h"

namespace receiver {

enum class NetworkKind {
    Known,     // the database places the address: an AS, a country or both
    Inside,    // an internal range (network/ranges.h): shown as 內網
    Unknown,   // no database, not in it, or not an address: shown as 未知
};

struct Network {
    NetworkKind kind = NetworkKind::Unknown;
    std::uint32_t asn = 0;   // 0: the database names no autonomous system
    std::string asName;      // as the database writes it; empty when it has none for asn
    std::string country;     // ISO 3166-1 alpha-2 ("TW"); empty when none
    bool operator==(const Network& o) const {
        return kind == o.kind && asn == o.asn && asName == o.asName && country == o.country;
    }
};

// 內網 for Inside, 未知 for Unknown, empty for Known (the desk shows the AS and country).
const char* networkKindText(NetworkKind kind);

// The database in use, for the desk to show.
struct LocationInfo {
    std::string file;           // the path as configured (a link is followed when read)
    std::int64_t createdAt = 0; // Unix seconds, the database's own creation time; 0: none loaded
    std::string vendor;         // as the database names its maker
    std::string problem;        // why the last read failed; empty when it succeeded
};

// The location database of one file, read at construction and again when the file is
// replaced or reload() is called. All members are safe from any thread.
//
// Lookups never wait on a read of the file: a read builds the new database aside and then
// swaps it in, and a lookup that started on the old one finishes on it. Lookups take turns
// inside libloc, process-wide (it is not safe for threads), a few microseconds each
// (bench/receiver/location_rate.cpp).
//
// Replace the file by renaming a complete one over it (as `location update` and mv do):
// the database is mapped into memory, and a file rewritten in place under a running
// receiver may be read half old, half new, and one cut short under it ends the process
// (SIGBUS) at the next lookup that reaches past its new end.
class Locator {
public:
    // Reads settings.databaseFile (a missing or unreadable file: every address outside the
    // internal ranges is Unknown until a read succeeds; one log line), and when
    // settings.checkSec > 0 starts a thread that calls checkFile() that often.
    explicit Locator(const LocationSettings& settings);
    ~Locator();   // stops the thread (at once, not after a checkSec)
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // "203.0.113.9", "2001:db8::1", "::ffff:a.b.c.d" (looked up as IPv4): see parseAddress.
    Network lookup(std::string_view address) const;
    Network lookup(const in6_addr& address) const;

    // Reads the file now (SIGHUP), blocking the caller for the read: the file is mapped, not
    // copied, so well under a millisecond for the packaged one. On failure the database in
    // use stays, and one log line says why; true when the file was read.
    bool reload();
    // Reads the file again when its inode, size or modification time differ from the last
    // read (or the last failed attempt: a broken file is tried and logged once, not every
    // check). True when a new database is in use.
    bool checkFile();

    LocationInfo info() const;

private:
    struct Database;
    struct Identity {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const Identity& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   mtimeNs == o.mtimeNs;
        }
    };

    static Identity identityOf(const struct stat& st);
    std::shared_ptr<Database> current() const;
    bool read(const char* why);   // caller holds readMutex_; why: for the log line
    void watch(int checkSec);

    const std::string file_;
    const std::size_t asNamesKept_;
    mutable std::mutex currentMutex_;   // held only to copy or swap current_
    std::shared_ptr<Database> current_;
    std::string problem_;               // under currentMutex_

    std::mutex readMutex_;              // one read of the file at a time
    Identity tried_;                    // under readMutex_: the file as last read or tried

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace receiver
