// The status views' reads of the store, and what keeping their figures costs the indexer:
// a store filled with reports from many networks over many days, indexed, then the board's,
// the networks page's and the charts' queries timed.
//
//   cmake --build --preset linux --target status_figures_bench
//   build/linux/receiver/status_figures_bench (--data DIR | --database URL) [--count N]
//       [--nets K] [--days D] [--hosts H] [--rounds R] [--skip-load]
//
// Defaults: 1,000,000 reports from 2,000 networks (AS 100000 + k, 20.k/256.k%256.0/24 in a
// location database written beside the store) over the last 30 days in the order received
// (as intake stores them: the indexer adds to the latest slots), each measuring 3 game
// hosts (lookup, echo, two ports: 4 series each) with varied figures. Loading commits them
// in batches of 2,000 and indexes them in the receiver's batches of 1,000 (the indexer's
// rate is printed); --skip-load reads a store loaded before. Each query is run --rounds
// times (default 5) and its median printed with the goal:
//   board      the 3 slots up to now and the same 3 slots on each of the 7 days before, every
//              network apart, the game hosts (8 queries)                         < 100 ms
//   networks   the 12 slots of the last hour and the same 12 on the 7 days before < 100 ms
//   charts-2d  every game host's series, 576 steps of 5 minutes (percentiles only) < 200 ms
//   charts-30d every game host's series, hourly over 30 days (percentiles only)   < 200 ms
//   senders    the distinct senders of the board's window, per host and network
//   hostCounts the game hosts' count over the last 7 days
// It is a benchmark, not a test: nothing here runs in CI, and the goals are printed, not enforced.
extern "C" {
#include <libloc/as.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intake/incoming.h"
#include "intake/validation.h"
#include "network/location.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/crypto.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

const char* kHosts[] = {"game1.velmora.example", "game2.velmora.example", "login.velmora.example", "cdn.velmora.example"};

void writeLocations(const fs::path& path, int nets) {
    loc_ctx* ctx = nullptr;
    loc_writer* writer = nullptr;
    if (loc_new(&ctx) != 0 || loc_writer_new(ctx, &writer, nullptr, nullptr) != 0) std::exit(2);
    loc_writer_set_vendor(writer, "Corvantis bench");
    for (int k = 0; k < nets; ++k) {
        loc_as* as = nullptr;
        loc_writer_add_as(writer, &as, static_cast<std::uint32_t>(100000 + k));
        loc_as_set_name(as, ("Network " + std::to_string(k)).c_str());
        loc_as_unref(as);
        loc_network* n = nullptr;
        const std::string cidr = "20." + std::to_string(k / 256) + "." + std::to_string(k % 256) + ".0/24";
        loc_writer_add_network(writer, &n, cidr.c_str());
        loc_network_set_asn(n, static_cast<std::uint32_t>(100000 + k));
        loc_network_set_country_code(n, "TW");
        loc_network_unref(n);
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f || loc_writer_write(writer, f, LOC_DATABASE_VERSION_1) != 0) std::exit(2);
    std::fclose(f);
    loc_writer_unref(writer);
    loc_unref(ctx);
}

std::uint64_t next(std::uint64_t& s) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
}

std::string seriesJson(std::uint64_t& seed, bool measured) {
    if (!measured) return "\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,\"err\":\"\"";
    const int sent = 10;
    const int ok = next(seed) % 10 == 0 ? static_cast<int>(next(seed) % 11) : sent;
    char avg[32];
    std::snprintf(avg, sizeof avg, "%.1f", 20.0 + static_cast<double>(next(seed) % 3000) / 10.0);
    const std::string v = ok ? avg : "null";
    return "\"sent\":10,\"ok\":" + std::to_string(ok) + ",\"min\":" + v + ",\"avg\":" + v + ",\"max\":" + v +
           ",\"jitter\":" + (ok >= 2 ? "1.0" : "null") + ",\"err\":\"" + (ok < sent ? "要求逾時" : "") + "\"";
}

std::string reportJson(std::uint64_t& seed, int hosts, long long i) {
    std::string targets;
    for (int h = 0; h < hosts; ++h) {
        const bool ok = next(seed) % 50 != 0;
        char dns[32];
        std::snprintf(dns, sizeof dns, "%.1f", 1.0 + static_cast<double>(next(seed) % 500) / 10.0);
        targets += std::string(h ? "," : "") + "{\"host\":\"" + kHosts[h] + "\",\"dns\":{\"ok\":" + (ok ? "true" : "false") +
                   ",\"ms\":" + dns + ",\"ip\":\"" + (ok ? "192.0.2.1" : "") + "\",\"err\":\"" + (ok ? "" : "解析失敗") +
                   "\"},\"ping\":{" + seriesJson(seed, ok) + "},\"tcp\":[{\"port\":10100," + seriesJson(seed, ok) +
                   "},{\"port\":10141," + seriesJson(seed, ok) + "}]}";
    }
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"bench-" + std::to_string(i) +
           "\",\"note\":\"\",\"os\":\"Windows 10 (10.0.19045) x64\",\"localTime\":\"2026-12-24 21:05:09\","
           "\"tzMinutes\":480,\"durationSec\":30.0,\"targets\":[" + targets + "]}";
}

double seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void timed(const char* what, int rounds, double goalMs, const std::function<std::size_t()>& run) {
    std::vector<double> ms;
    std::size_t rows = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t = std::chrono::steady_clock::now();
        rows = run();
        ms.push_back(seconds(t) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-11s median %8.1f ms  (min %.1f, max %.1f)  rows %zu  goal < %.0f ms: %s\n", what, ms[ms.size() / 2],
                ms.front(), ms.back(), rows, goalMs, ms[ms.size() / 2] < goalMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    std::string data, database;
    long long count = 1000000;
    int nets = 2000, hosts = 3, rounds = 5;
    double days = 30;
    bool load = true;
    for (int i = 1; i < argc; ++i) {
        auto arg = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (!std::strcmp(argv[i], "--data")) data = arg();
        else if (!std::strcmp(argv[i], "--database")) database = arg();
        else if (!std::strcmp(argv[i], "--count")) count = std::atoll(arg().c_str());
        else if (!std::strcmp(argv[i], "--nets")) nets = std::atoi(arg().c_str());
        else if (!std::strcmp(argv[i], "--days")) days = std::atof(arg().c_str());
        else if (!std::strcmp(argv[i], "--hosts")) hosts = std::clamp(std::atoi(arg().c_str()), 1, 4);
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(arg().c_str()));
        else if (!std::strcmp(argv[i], "--skip-load")) load = false;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (data.empty()) {
        std::fprintf(stderr, "--data DIR is needed (the location database goes there too)\n");
        return 2;
    }
    fs::create_directories(data);
    const fs::path locations = fs::path(data) / "bench-location.db";
    if (load) writeLocations(locations, nets);
    LocationSettings ls;
    ls.databaseFile = locations.string();
    ls.checkSec = 0;
    Locator locator(ls);
    std::unique_ptr<Store> store = openStore(data, database);
    store->useLocator(&locator);
    const std::int64_t now = nowMs();
    if (load) {
        std::uint64_t seed = 42;
        const auto span = static_cast<std::int64_t>(days * 86400000.0);
        const auto started = std::chrono::steady_clock::now();
        for (long long done = 0; done < count;) {
            std::vector<Incoming> owned;
            for (int b = 0; b < 2000 && done < count; ++b, ++done) {
                std::string body = reportJson(seed, hosts, done);
                Validation v = validateReport(body);
                if (!v.ok) {
                    std::fprintf(stderr, "bad report: %s\n", v.problem.c_str());
                    return 1;
                }
                const std::uint64_t k = next(seed) % static_cast<std::uint64_t>(nets);
                const std::string sender = "20." + std::to_string(k / 256) + "." + std::to_string(k % 256) + "." +
                                           std::to_string(next(seed) % 250 + 1);
                // In the order received, as intake stores them, a few seconds apart at random.
                const std::int64_t at = now - span + static_cast<std::int64_t>(static_cast<double>(span) * done / count);
                Incoming in = makeIncoming(body, std::move(v.report), sender, "Corvantis/1.0",
                                           std::min<std::int64_t>(now, at + static_cast<std::int64_t>(next(seed) % 5000)));
                in.bodyHash = sha256Hex(body);
                owned.push_back(std::move(in));
            }
            std::vector<const Incoming*> batch;
            for (const Incoming& in : owned) batch.push_back(&in);
            store->commit(batch, 0);
        }
        std::printf("committed %lld reports in %.1f s\n", count, seconds(started));
        const auto indexing = std::chrono::steady_clock::now();
        std::size_t indexed = 0;
        for (std::size_t n; (n = store->indexBatch(1000).indexed) > 0;) indexed += n;
        const double s = seconds(indexing);
        std::printf("indexed %zu reports in %.1f s: %.0f reports/s, %.1f us per report\n", indexed, s, indexed / s,
                    s * 1e6 / static_cast<double>(std::max<std::size_t>(1, indexed)));
    }
    std::vector<std::string> game(kHosts, kHosts + hosts);
    const std::int64_t nowSlot = now / kSlotMs;
    constexpr std::int64_t kDaySlots = 86400000 / kSlotMs;
    auto windows = [&](std::int64_t slots, StatusQuery::Nets which) {
        std::size_t rows = 0;
        for (int d = 0; d <= 7; ++d) {
            StatusQuery q;
            q.fromSlot = nowSlot + 1 - slots - d * kDaySlots;
            q.toSlot = nowSlot + 1 - d * kDaySlots;
            q.hosts = game;
            q.nets = which;
            rows += store->statusFigures(q).size();
        }
        return rows;
    };
    timed("board", rounds, 100, [&] { return windows(3, StatusQuery::Nets::Each); });
    timed("networks", rounds, 100, [&] { return windows(12, StatusQuery::Nets::Each); });
    timed("charts-2d", rounds, 200, [&] {
        StatusQuery q;
        q.fromSlot = nowSlot + 1 - 576;
        q.toSlot = nowSlot + 1;
        q.hosts = game;
        q.perSlot = true;
        q.withValues = false;
        return store->statusFigures(q).size();
    });
    timed("charts-30d", rounds, 200, [&] {
        StatusQuery q;
        q.toSlot = (nowSlot / 12 + 1) * 12;
        q.fromSlot = q.toSlot - 30 * 24 * 12;
        q.hosts = game;
        q.perSlot = true;
        q.slotsPerStep = 12;
        q.withValues = false;
        return store->statusFigures(q).size();
    });
    timed("senders", rounds, 100, [&] {
        return store->statusSenders((nowSlot - 2) * kSlotMs, now + 1, game).size();
    });
    timed("hostCounts", rounds, 100, [&] {
        std::int64_t total = 0;
        return store->hostCounts(now - 7 * 86400000LL, now, total).size();
    });
    return 0;
}
