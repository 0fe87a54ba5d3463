// The SQLite store's room on disk: its size, and giving the pages that retention freed back
// to the file system (incremental vacuum), each on a connection of its own.
#pragma once

#include <cstdint>
#include <string>

#include "util/config.h"

namespace receiver::sqlite {

// The store file in a data folder: dataDir/reports.db.
std::string storeFile(const std::string& dataDir);

// The bytes of path and its write-ahead log (path-wal) together; a missing one counts 0.
std::int64_t fileBytes(const std::string& path);

struct Reclaimed {
    bool incremental = false;      // the store has auto_vacuum=INCREMENTAL (else nothing was done)
    std::int64_t pages = 0;        // pages given back
    std::int64_t left = 0;         // free pages still in the file (the budget ran out first)
};

// PRAGMA incremental_vacuum(settings.reclaimStepPages) statement after statement, each its
// own write transaction (a lock held elsewhere is waited for up to lockWaitMs), until the
// file has no free page or settings.reclaimBudgetMs has passed. Blocks for about that
// budget at most, plus one step. Throws StoreUnavailable when the file cannot be opened or written.
Reclaimed reclaimSpace(const std::string& path, const StoreSettings& settings);

// Whether the store at path has auto_vacuum=INCREMENTAL.
bool incrementalVacuum(const std::string& path, const StoreSettings& settings);

// Turns auto_vacuum=INCREMENTAL on for a store made without it: one full VACUUM, which
// rewrites the whole file (it needs as much free disk as the file has, and every writer
// waits for it: run it while the receiver is stopped). Nothing to do when it is on already.
void enableIncrementalVacuum(const std::string& path, const StoreSettings& settings);

}  // namespace receiver::sqlite
