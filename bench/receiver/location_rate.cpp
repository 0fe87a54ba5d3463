// The location lookup's cost per report: Locator::lookup on the text of a sender's address,
// as intake calls it once per report, against a real location database.
//
//   cmake --build --preset linux --target location_rate
//   build/linux/receiver/location_rate [--db FILE] [--count N] [--threads T] [--seed S]
//
// --db defaults to Debian's packaged database (/usr/share/libloc-location/location.db).
// Each run looks up --count addresses (default 1,000,000) on one thread, then the same
// count spread over --threads threads at once (default 4, the receiver's network threads),
// for these mixes of senders:
//   ipv4-any     uniformly random IPv4 addresses (most are in the database)
//   ipv4-players 2,000 addresses of 2,000 networks (a game's players) in random order
//   ipv6-any     random addresses under 2000::/3 (most are not in the database)
//   mapped       the ipv4-players addresses written ::ffff:a.b.c.d
//   inside       private and loopback addresses (no database lookup)
// and prints one line per mix and thread count: nanoseconds per lookup (wall time over
// lookups; with several threads, the wall time of all over all their lookups), lookups per
// second, and the share of answers that were Known. It is a benchmark, not a test.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/location.h"

using namespace receiver;

namespace {

std::vector<std::string> makeAddresses(const std::string& mix, std::size_t count, std::mt19937_64& rnd) {
    std::vector<std::string> out;
    out.reserve(count);
    char text[64];
    const auto ipv4 = [&](std::uint32_t v) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
        return std::string(text);
    };
    if (mix == "ipv4-any") {
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(ipv4(static_cast<std::uint32_t>(rnd())));
    } else if (mix == "ipv4-players" || mix == "mapped") {
        std::vector<std::string> players;
        for (int i = 0; i < 2000; ++i) {
            // One address in each of 2,000 /16s spread over the unicast space.
            const std::uint32_t v = (static_cast<std::uint32_t>(1 + (i * 97) % 222) << 24) |
                                    (static_cast<std::uint32_t>(i * 31 % 256) << 16) |
                                    static_cast<std::uint32_t>(rnd() & 0xffff);
            players.push_back((mix == "mapped" ? "::ffff:" : "") + ipv4(v));
        }
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(players[rnd() % players.size()]);
    } else if (mix == "ipv6-any") {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t a = rnd(), b = rnd();
            std::snprintf(text, sizeof text, "%x:%x:%x:%x::%x", 0x2000u | static_cast<unsigned>(a & 0x1fff),
                          static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>((a >> 32) & 0xffff),
                          static_cast<unsigned>((a >> 48) & 0xffff), static_cast<unsigned>(b & 0xffff));
            out.push_back(text);
        }
    } else {   // inside
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(rnd());
            out.push_back(i % 2 ? ipv4((10u << 24) | (v & 0xffffff)) : ipv4((192u << 24) | (168u << 16) | (v & 0xffff)));
        }
    }
    return out;
}

struct Result {
    double nsPerLookup = 0;
    double perSecond = 0;
    double knownShare = 0;
};

Result run(const Locator& locator, const std::vector<std::string>& addresses, int threads) {
    std::atomic<std::size_t> known{0};
    const std::size_t share = addresses.size() / static_cast<std::size_t>(threads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::size_t mine = 0;
            const std::size_t from = share * static_cast<std::size_t>(t);
            for (std::size_t i = from; i < from + share; ++i)
                if (locator.lookup(addresses[i]).kind == NetworkKind::Known)
                    ++mine;
            known += mine;
        });
    for (std::thread& t : pool)
        t.join();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double done = static_cast<double>(share * static_cast<std::size_t>(threads));
    return {sec * 1e9 / done, done / sec, static_cast<double>(known) / done};
}

}  // namespace

int main(int argc, char** argv) {
    std::string db = "/usr/share/libloc-location/location.db";
    std::size_t count = 1000000;
    int threads = 4;
    unsigned long long seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--db")
            db = argv[i + 1];
        else if (flag == "--count")
            count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (flag == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "location_rate: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    LocationSettings settings;
    settings.databaseFile = db;
    settings.checkSec = 0;
    Locator locator(settings);
    if (locator.info().createdAt == 0) {
        std::fprintf(stderr, "location_rate: %s is not a location database\n", db.c_str());
        return 1;
    }
    std::mt19937_64 rnd(seed);
    std::printf("| mix | threads | ns per lookup | lookups/s | known |\n|---|---|---|---|---|\n");
    for (const char* mix : {"ipv4-any", "ipv4-players", "ipv6-any", "mapped", "inside"}) {
        const std::vector<std::string> addresses = makeAddresses(mix, count, rnd);
        run(locator, addresses, 1);   // warm: the database's pages in memory
        for (int t : {1, threads}) {
            const Result r = run(locator, addresses, t);
            std::printf("| %s | %d | %.0f | %.0f | %.0f %% |\n", mix, t, r.nsPerLookup, r.perSecond,
                        100.0 * r.knownShare);
        }
    }
    return 0;
}
