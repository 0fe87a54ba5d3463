// The measuring tool bulk-load: fills a store with copies of one report so that the benchmarks
// and tests can time the store and the desk on many reports. Not used by the production commands.
#include "tools/bulk_load.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "intake/incoming.h"
#include "intake/validation.h"
#include "network/ranges.h"
#include "util/clock.h"
#include "util/crypto.h"

namespace receiver {
namespace {

// Copies of one report, each with its own nickname (the file's, cut to make room, then "#",
// this call's random tag, "-" and the copy's number), so that every copy is a body of its own
// with its own hash, as real players' reports are, in this call and across calls; each copy is
// validated like a posted one and goes through the store's commit as a posted one does (the
// indexer derives its data later). A copy received before the retry window gets no retry row.
// The copies come from senders in turn (none given: 192.0.2.1 to 192.0.2.250).
int bulkLoad(Store& store, const Config& c, const std::string& file, long long count, double days,
             const std::vector<std::string>& senders) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Validation v = validateReport(body);
    if (!v.ok) {
        std::cerr << "corvantis-receiver: " << file << " is not a version-1 report\n";
        return 1;
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body);
    std::string name = v.report.name;
    constexpr std::size_t kNameBytes = 127 - 20;   // room for "#", the tag, "-" and the copy's number
    if (name.size() > kNameBytes) {
        name.resize(kNameBytes);
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    const std::int64_t now = nowMs();
    const auto span = static_cast<std::int64_t>(days * 86400000.0);
    constexpr long long kBatch = 2000;
    std::uint64_t seed = 0;
    randomBytes(&seed, sizeof seed);
    static const char kTagChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (std::uint64_t t = seed; tag.size() < 6; t /= 36) tag += kTagChars[t % 36];
    long long stored = 0;
    for (long long done = 0; done < count;) {
        std::vector<Incoming> owned;
        owned.reserve(static_cast<std::size_t>(std::min(kBatch, count - done)));
        for (long long i = 0; i < kBatch && done < count; ++i, ++done) {
            doc["name"] = name + "#" + tag + "-" + std::to_string(done + 1);
            std::string copyBody = doc.dump();
            Validation copy = validateReport(copyBody);
            if (!copy.ok) {
                std::cerr << "corvantis-receiver: a copy of " << file << " is not a version-1 report\n";
                return 1;
            }
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::int64_t receivedMs =
                span > 0 ? now - static_cast<std::int64_t>((seed >> 16) % static_cast<std::uint64_t>(span)) : now;
            std::string sender = senders.empty() ? "192.0.2." + std::to_string(done % 250 + 1)
                                                 : senders[static_cast<std::size_t>(done) % senders.size()];
            owned.push_back(makeIncoming(std::move(copyBody), std::move(copy.report), std::move(sender), "Corvantis/1.0",
                                         receivedMs));
        }
        std::vector<const Incoming*> batch;
        for (const Incoming& report : owned) batch.push_back(&report);
        for (const Committed& r : store.commit(batch, now - c.dedupWindowSec * 1000LL))
            if (!r.duplicate) ++stored;
    }
    std::cout << stored << "\n";
    return 0;
}

struct BulkArgs {
    std::string file;
    long long count = 0;
    double days = 30;
    std::vector<std::string> senders;
};

}  // namespace

Commands addBulkLoad(CLI::App& app, Config& c) {
    auto* bulk = app.add_subcommand("bulk-load", "Store COUNT copies of a report file (for measurements)");
    auto a = std::make_shared<BulkArgs>();
    bulk->add_option("FILE", a->file, "A version-1 report")->required()->check(CLI::ExistingFile);
    bulk->add_option("COUNT", a->count, "How many")->required()->check(CLI::Range(1LL, 100000000LL));
    bulk->add_option("--days", a->days, "Spread the received times over the last DAYS days (a fraction too)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 36500.0));
    bulk->add_option("--sender", a->senders, "The copies' sender (an IPv4 or IPv6 address; repeat it: the copies take them in turn)")
        ->check([](const std::string& text) {
            in6_addr address{};
            return parseAddress(text, address) ? std::string() : "not an IP address: " + text;
        });
    storeOptions(bulk, c, true);
    // It fills the store it is given, a new one included.
    auto run = [&c, a] {
        return withStore(c, [&](Store& store) { return bulkLoad(store, c, a->file, a->count, a->days, a->senders); },
                         OpenOptions{true, false});
    };
    return {{bulk, run}};
}

}  // namespace receiver
