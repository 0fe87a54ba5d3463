// The store's own rate: the receiver's store library alone, committing batches of reports
// made from one report file (each with its own nickname, so bodies and hashes differ),
// every batch one durable transaction, as the commit thread does.
//
//   store_rate --report FILE (--data DIR | --database URL) --batch N
//              [--count N] [--seconds S] [--days D] [--tag T] [--quiet] [--slots K]
//
// --slots K (only when built with CORVANTIS_STORE_SLOTS, for a store whose commits may run
// K at a time): K threads commit at once, each in its own slot, as K commit threads do.
// Prints one line "STORERESULT {...}": reports committed, seconds spent in commit(),
// reports/s, CPU seconds of this process per report (user+system; with PostgreSQL the
// server's own work is not in it), batch latency p50/p99.
// With --days the received times are spread over the last D days (bulk loading);
// otherwise they are now.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/validation.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/crypto.h"

// The reports of one commit, made for either form of Store::commit (the batch as const
// pointers with makeIncoming, or as pointers the commit fills in).
#if __has_include("intake/incoming.h")
#include "intake/incoming.h"
struct Batch {
    std::vector<receiver::Incoming> reports;
    std::vector<const receiver::Incoming*> pointers;
    void reserve(std::size_t n) { reports.reserve(n); pointers.reserve(n); }
    void add(std::string body, receiver::Report report, std::string sender, std::int64_t receivedMs) {
        reports.push_back(receiver::makeIncoming(std::move(body), std::move(report), std::move(sender),
                                                 "Corvantis/1.0", receivedMs));
        pointers.push_back(&reports.back());
    }
};
#else
struct Batch {
    std::vector<std::unique_ptr<receiver::Incoming>> reports;
    std::vector<receiver::Incoming*> pointers;
    void reserve(std::size_t n) { reports.reserve(n); pointers.reserve(n); }
    void add(std::string body, receiver::Report report, std::string sender, std::int64_t receivedMs) {
        auto r = std::make_unique<receiver::Incoming>();
        r->bodyHash = receiver::sha256Hex(body);
        r->body = std::move(body);
        r->sender = std::move(sender);
        r->userAgent = "Corvantis/1.0";
        r->receivedMs = receivedMs;
        r->report = std::move(report);
        pointers.push_back(r.get());
        reports.push_back(std::move(r));
    }
};
#endif

using namespace receiver;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void usage() {
    std::cerr << "usage: store_rate --report FILE (--data DIR | --database URL) --batch N [--count N] "
                 "[--seconds S] [--days D] [--tag T] [--quiet] [--slots K]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string reportFile, dataDir, database, tag = "s";
    long long count = 0, batchSize = 0;
    double seconds = 0;
    int days = 0, slots = 1;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--report") reportFile = value();
        else if (a == "--data") dataDir = value();
        else if (a == "--database") database = value();
        else if (a == "--batch") batchSize = std::atoll(value().c_str());
        else if (a == "--count") count = std::atoll(value().c_str());
        else if (a == "--seconds") seconds = std::atof(value().c_str());
        else if (a == "--days") days = std::atoi(value().c_str());
        else if (a == "--tag") tag = value();
        else if (a == "--quiet") quiet = true;
        else if (a == "--slots") slots = std::max(1, std::atoi(value().c_str()));
        else usage();
    }
    if (reportFile.empty() || (dataDir.empty() && database.empty()) || batchSize < 1 || (count < 1 && seconds <= 0))
        usage();
    if (count < 1) count = 1LL << 40;

    std::ifstream in(reportFile, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Validation v = validateReport(body);
    if (!v.ok) {
        std::cerr << "store_rate: " << reportFile << " is not a version-1 report: " << v.problem << "\n";
        return 1;
    }
    const std::string key = "\"name\":\"";
    const auto at = body.find(key);
    const auto end = body.find('"', at + key.size());
    const std::string prefix = body.substr(0, at + key.size()), suffix = body.substr(end);

    std::unique_ptr<Store> store;
    try {
#if defined(CORVANTIS_STORE_SETTINGS)
        StoreSettings settings;
        settings.commitThreads = slots;
        store = openStore(dataDir.empty() ? "." : dataDir, database, settings);
        slots = std::min(slots, store->commitSlots());
#elif defined(CORVANTIS_STORE_SLOTS)
        store = openStore(dataDir.empty() ? "." : dataDir, database, slots);
        slots = std::min(slots, store->commitSlots());
#else
        slots = 1;
        store = openStore(dataDir.empty() ? "." : dataDir, database);
#endif
    } catch (const std::exception& e) {
        std::cerr << "store_rate: " << e.what() << "\n";
        return 1;
    }

    const std::int64_t now = nowMs();
    const std::int64_t span = static_cast<std::int64_t>(days) * 86400000LL;
    std::mutex mu;   // guards the figures below and the numbering
    std::vector<double> batchMs;
    double cpu = 0, commitSum = 0;
    long long taken = 0, done = 0, nextNote = 100000;
    bool failed = false;
    const auto started = Clock::now();
    auto work = [&](int slot) {
        std::uint64_t seed = 0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(slot);
        for (;;) {
            long long first, n;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (failed || taken >= count) return;
                if (seconds > 0 && std::chrono::duration<double>(Clock::now() - started).count() >= seconds) return;
                first = taken;
                n = std::min(batchSize, count - taken);
                taken += n;
            }
            // Made before the clock starts: only commit() is timed.
            Batch owned;
            owned.reserve(static_cast<std::size_t>(n));
            for (long long i = first; i < first + n; ++i) {
                const std::string name = tag + "-" + std::to_string(i);
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                const std::int64_t receivedMs =
                    span > 0 ? now - static_cast<std::int64_t>((seed >> 16) % static_cast<std::uint64_t>(span)) : nowMs();
                Report report = v.report;
                report.name = name;
                owned.add(prefix + name + suffix, std::move(report), "192.0.2." + std::to_string(i % 250 + 1), receivedMs);
            }
            auto& batch = owned.pointers;
            const double cpu0 = cpuSeconds();
            const auto t0 = Clock::now();
            try {
#ifdef CORVANTIS_STORE_SLOTS
                store->commit(batch, nowMs() - 600000, slot);
#else
                store->commit(batch, nowMs() - 600000);
#endif
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(mu);
                std::cerr << "store_rate: commit: " << e.what() << "\n";
                failed = true;
                return;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const double spent = cpuSeconds() - cpu0;
            std::lock_guard<std::mutex> lock(mu);
            cpu += slots == 1 ? spent : 0;
            batchMs.push_back(ms);
            commitSum += ms / 1000.0;
            done += n;
            if (!quiet && done >= nextNote) {
                const double s = std::chrono::duration<double>(Clock::now() - started).count();
                std::cerr << "store_rate: " << done << " reports, " << static_cast<long long>(done / s) << "/s\n";
                nextNote += 100000;
            }
        }
    };
    const double cpuAll0 = cpuSeconds();
    std::vector<std::thread> threads;
    for (int k = 1; k < slots; ++k) threads.emplace_back(work, k);
    work(0);
    for (auto& t : threads) t.join();
    if (failed) return 1;
    // With several slots the process's whole CPU time over the run (the making of the
    // reports included); with one, the time inside commit() only.
    if (slots > 1) cpu = cpuSeconds() - cpuAll0;
    // One slot: the time inside commit(); several: the wall time of the whole run.
    const double commitSeconds =
        slots == 1 ? commitSum : std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(batchMs.begin(), batchMs.end());
    auto pct = [&](double p) {
        return batchMs.empty() ? 0.0 : batchMs[std::min(batchMs.size() - 1, static_cast<std::size_t>(p * batchMs.size()))];
    };
    std::printf("STORERESULT {\"reports\":%lld,\"batch\":%lld,\"slots\":%d,\"commit_s\":%.3f,\"rate\":%.1f,\"cpu_per_report_us\":%.2f,"
                "\"batch_p50_ms\":%.3f,\"batch_p99_ms\":%.3f}\n",
                done, batchSize, slots, commitSeconds, done / commitSeconds, cpu / static_cast<double>(done) * 1e6, pct(0.5),
                pct(0.99));
    return 0;
}
