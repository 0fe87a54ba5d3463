// corvantis_store_bytes while serving: the store's size measured on a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/config.h"
#include "util/metrics.h"

namespace receiver {

// Measures the store's size into metrics.storeBytes at once and then every
// storeSizeRefreshSec until destroyed: SQLite, the file and its log (stat); PostgreSQL,
// pg_database_size on a connection of its own (connect_timeout 5 s), so that a slow or
// absent database delays neither commits nor requests. A failed measurement keeps the last
// value and is logged once until one succeeds again. The destructor returns within one
// measurement.
class StoreSizeWatch {
public:
    StoreSizeWatch(const Config& config, Metrics& metrics);
    ~StoreSizeWatch();
    StoreSizeWatch(const StoreSizeWatch&) = delete;
    StoreSizeWatch& operator=(const StoreSizeWatch&) = delete;

private:
    const Config& config_;
    Metrics& metrics_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
    void run();
};

}  // namespace receiver
