// A consistent copy of a live SQLite store, taken with SQLite's online backup on a
// connection of its own while the receiver keeps committing.
#pragma once

#include <functional>
#include <string>

#include "util/config.h"

namespace receiver::sqlite {

// Copies the store file source (reports.db) to the new file target: the pages of one
// snapshot (a read transaction held from the first step to the last, so that commits made
// meanwhile neither restart the copy nor enter it; WAL lets them go on), settings.backupStepPages
// pages per step, written to a temporary file beside target, synced and then linked to target.
// Blocks until the copy is done; a lock held elsewhere is waited for up to lockWaitMs a step.
// Throws StoreRefused (a message for the administrator) when source is not a store, target
// exists already (it is never overwritten) or the copy cannot be written; nothing is left
// at target then. progress, when given, is called after each step with (pages copied, pages in all).
void backup(const std::string& source, const std::string& target, const StoreSettings& settings,
            const std::function<void(int, int)>& progress = nullptr);

}  // namespace receiver::sqlite
