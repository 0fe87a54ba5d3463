// The store's size, measured in the background for /metrics.
#include "cli/store_size.h"

#include <pqxx/pqxx>

#include <memory>

#include "store/sqlite/space.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

// Measures the store's size on a background thread and puts it in metrics_.storeBytes. run
// measures, then sleeps on wake_ until the refresh interval ends or the destructor sets stop_; a
// PostgreSQL connection is kept between rounds and dropped after a failure.
std::string withConnectTimeout(const std::string& url) {
    if (url.find("connect_timeout=") != std::string::npos) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
}

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and stop_ exist before
// run uses them.
StoreSizeWatch::StoreSizeWatch(const Config& config, Metrics& metrics)
    : config_(config), metrics_(metrics), thread_([this] {
          nameThisThread("store-size");
          run();
      }) {}

StoreSizeWatch::~StoreSizeWatch() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StoreSizeWatch::run() {
    std::unique_ptr<pqxx::connection> db;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        // Released while measuring, so that the destructor can set stop_ meanwhile; its join still
        // waits for the measurement.
        lock.unlock();
        try {
            if (config_.database.empty()) {
                metrics_.storeBytes = sqlite::fileBytes(sqlite::storeFile(config_.dataDir));
            } else {
                if (!db || !db->is_open()) db = std::make_unique<pqxx::connection>(withConnectTimeout(config_.database));
                pqxx::nontransaction tx(*db);
                metrics_.storeBytes = tx.exec1("SELECT pg_database_size(current_database())")[0].as<long long>();
            }
            failing = false;
        } catch (const std::exception& e) {
            db.reset();
            if (!failing) logWarning("store size: cannot measure it now: %s", e.what());
            failing = true;
        }
        lock.lock();
        // A setting of 0 or less becomes one second, so the loop cannot spin.
        wake_.wait_for(lock, std::chrono::seconds(std::max(1, config_.storeSizeRefreshSec)), [this] { return stop_; });
    }
}

}  // namespace receiver
