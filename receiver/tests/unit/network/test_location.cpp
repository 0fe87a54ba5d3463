// The sender's network: lookups in location databases this test writes with libloc's own
// writer (IPv4, IPv6, nested networks, the internal ranges), missing and broken files, a
// file replaced while other threads look up, and a few lookups in Debian's packaged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "location_file.h"
#include "network/location.h"

using namespace receiver;
using test::As;
using test::Net;
using test::writeDatabase;
namespace fs = std::filesystem;

namespace {

// The database most cases read: AS and country, country only, an AS without a name, nested
// networks, and networks that cover the internal and documentation ranges (the packaged
// database has 2001:c00::/23 around 2001:db8::/32), so that only the ranges keep them out.
const std::vector<As> kAses = {{3462, "Chunghwa Telecom Co., Ltd."}, {64500, "Nested Net"}, {64510, "Wide Net"}};
const std::vector<Net> kNetworks = {
    {"168.95.0.0/16", 3462, "TW"},  {"168.95.1.0/24", 64500, "JP"}, {"61.216.0.0/14", 0, "TW"},
    {"45.0.0.0/16", 64999, "US"},   {"2001:b000::/20", 3462, "TW"}, {"2001:b000:1::/48", 64500, "JP"},
    {"2400:cb00::/32", 0, "AU"},    {"2001:c00::/23", 64510, "AU"},
    // around the special ranges
    {"0.0.0.0/8", 64510, "US"},     {"10.0.0.0/7", 64510, "US"},    {"100.0.0.0/8", 64510, "US"},
    {"127.0.0.0/8", 64510, "US"},   {"169.0.0.0/8", 64510, "US"},   {"172.0.0.0/8", 64510, "US"},
    {"192.0.0.0/8", 64510, "US"},   {"198.0.0.0/8", 64510, "US"},   {"203.0.0.0/8", 64510, "US"},
    {"224.0.0.0/3", 64510, "US"},   {"::/112", 64510, "US"},        {"64::/16", 64510, "US"},
    {"100::/16", 64510, "US"},      {"2001::/16", 64510, "US"},     {"3000::/4", 64510, "US"},
    {"f800::/5", 64510, "US"},
};

// A folder of this test's own, removed after it.
class Location : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("corvantis-location-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "database.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    LocationSettings settings(int checkSec = 0) const {
        LocationSettings s;
        s.databaseFile = file.string();
        s.checkSec = checkSec;
        return s;
    }

    fs::path dir, file;
};

Network known(std::uint32_t asn, const char* name, const char* country) {
    Network n;
    n.kind = NetworkKind::Known;
    n.asn = asn;
    n.asName = name;
    n.country = country;
    return n;
}
Network inside() {
    Network n;
    n.kind = NetworkKind::Inside;
    return n;
}
const Network kUnknown{};

std::string describe(const Network& n) {
    const char* kinds[] = {"known", "inside", "unknown"};
    return std::string(kinds[static_cast<int>(n.kind)]) + " AS" + std::to_string(n.asn) + " '" + n.asName + "' '" +
           n.country + "'";
}

}  // namespace

// With the AS names kept in memory, with room for one name only, and with none kept.
TEST_F(Location, AddressesFindTheirNetworkOrTheirRange) {
    writeDatabase(file, "Corvantis test", kAses, kNetworks);
    const Network chunghwa = known(3462, "Chunghwa Telecom Co., Ltd.", "TW");
    const Network nested = known(64500, "Nested Net", "JP");
    const Network wide = known(64510, "Wide Net", "US");
    struct Case {
        const char* address;
        Network expected;
    };
    const Case cases[] = {
        // an AS and a country; the most specific of nested networks; IPv4-mapped IPv6 as IPv4
        {"168.95.2.1", chunghwa},
        {"168.95.1.1", nested},
        {"168.95.0.255", chunghwa},
        {"168.95.2.0", chunghwa},
        {"::ffff:168.95.1.1", nested},
        {"::ffff:168.95.2.1", chunghwa},
        {"2001:b000::1", chunghwa},
        {"2001:b000:1::5", nested},
        {"2001:b000:2::5", chunghwa},
        {"[2001:b000::1]", chunghwa},
        // a country without an AS; an AS the database has no name for
        {"61.217.0.1", known(0, "", "TW")},
        {"2400:cb00::1", known(0, "", "AU")},
        {"45.0.3.4", known(64999, "", "US")},
        // not in the database
        {"8.8.8.8", kUnknown},
        {"2a00::1", kUnknown},
        // internal ranges, though networks of the database cover them, and at their edges
        {"10.1.2.3", inside()},
        {"172.16.0.1", inside()},
        {"172.31.255.255", inside()},
        {"172.32.0.0", wide},
        {"172.15.255.255", wide},
        {"192.168.1.1", inside()},
        {"127.0.0.1", inside()},
        {"100.64.0.0", inside()},
        {"100.127.255.255", inside()},
        {"100.128.0.0", wide},
        {"100.63.255.255", wide},
        {"169.254.10.1", inside()},
        {"0.1.2.3", inside()},
        {"198.18.5.5", inside()},
        {"::ffff:10.0.0.1", inside()},
        {"::ffff:127.0.0.1", inside()},
        {"::ffff:100.64.1.1", inside()},
        {"::1", inside()},
        {"::", inside()},
        {"fd12:3456::1", inside()},
        {"fc00::1", inside()},
        {"fe80::1", inside()},
        {"fe80::1%eth0", inside()},
        {"fec0::1", inside()},
        {"64:ff9b:1::1", inside()},
        {"64:ff9b::1", wide},
        {"2001:2::1", inside()},
        {"2001:3::1", wide},
        {"fbff::1", wide},
        {"fe00::1", wide},
        {"::2", wide},
        {"11.0.0.1", wide},
        {"192.1.0.1", wide},
        // documentation, multicast and reserved addresses: no network, whatever covers them
        {"2001:db8::1", kUnknown},
        {"192.0.2.7", kUnknown},
        {"198.51.100.7", kUnknown},
        {"203.0.113.7", kUnknown},
        {"224.0.0.1", kUnknown},
        {"255.255.255.255", kUnknown},
        {"ff02::1", kUnknown},
        {"100::1", kUnknown},
        {"100:0:0:1::1", wide},
        {"3fff::1", kUnknown},
        {"3fff:1000::1", wide},
        // not an address
        {"", kUnknown},
        {"not-an-address", kUnknown},
        {"168.95.1.1.1", kUnknown},
        {"168.95.1.1:80", kUnknown},
        {"2001:b000::1::2", kUnknown},
    };
    for (std::size_t kept : {LocationSettings{}.asNamesKept, std::size_t{1}, std::size_t{0}}) {
        LocationSettings s = settings();
        s.asNamesKept = kept;
        Locator locator(s);
        for (int round = 0; round < 2; ++round)   // the second with the names kept
            for (const Case& c : cases)
                EXPECT_EQ(describe(locator.lookup(c.address)), describe(c.expected))
                    << c.address << ", names kept: " << kept << ", round " << round;
    }
    EXPECT_STREQ(networkKindText(NetworkKind::Inside), "內網");
    EXPECT_STREQ(networkKindText(NetworkKind::Unknown), "未知");
}

TEST_F(Location, TheDesksFactsAboutTheDatabase) {
    const std::int64_t before = time(nullptr);
    writeDatabase(file, "Corvantis test", kAses, kNetworks);
    const std::int64_t after = time(nullptr);
    Locator locator(settings());
    const LocationInfo info = locator.info();
    EXPECT_EQ(info.file, file.string());
    EXPECT_GE(info.createdAt, before);
    EXPECT_LE(info.createdAt, after);
    EXPECT_EQ(info.vendor, "Corvantis test");
    EXPECT_EQ(info.problem, "");
}

TEST_F(Location, AMissingFileAnswersUnknownUntilItAppears) {
    Locator locator(settings());
    EXPECT_EQ(locator.lookup("168.95.2.1"), kUnknown);
    EXPECT_EQ(locator.lookup("192.168.0.1"), inside());
    EXPECT_EQ(locator.info().createdAt, 0);
    EXPECT_NE(locator.info().problem, "");
    EXPECT_FALSE(locator.checkFile()) << "the same missing file is not tried again";

    writeDatabase(file, "Corvantis test", kAses, kNetworks);
    EXPECT_TRUE(locator.checkFile());
    EXPECT_EQ(locator.lookup("168.95.2.1").asn, 3462u);
    EXPECT_EQ(locator.info().problem, "");
}

TEST_F(Location, NoFileConfiguredAnswersFromTheRangesAlone) {
    LocationSettings none;
    none.databaseFile = "";
    Locator locator(none);
    EXPECT_EQ(locator.lookup("168.95.2.1"), kUnknown);
    EXPECT_EQ(locator.lookup("10.0.0.1"), inside());
    EXPECT_FALSE(locator.reload());
    EXPECT_FALSE(locator.checkFile());
}

// Broken files: at the start every public address is unknown; in place of a good file the
// good one stays in use, and the watcher tries (and logs) one broken file once.
TEST_F(Location, ABrokenFileKeepsTheDatabaseInUse) {
    const fs::path good = dir / "good.db";
    writeDatabase(good, "Corvantis good", kAses, kNetworks);
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* what;
        std::string content;   // written as the file; "<dir>": a folder in its place
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "this is not a location database\n"},
        {"magic only", bytes.substr(0, 8)},
        {"header cut short", bytes.substr(0, 200)},
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"last byte missing", bytes.substr(0, bytes.size() - 1)},
        {"a folder", "<dir>"},
    };
    const auto place = [&](const Case& c) {
        fs::remove_all(file);
        if (c.content == "<dir>") {
            fs::create_directory(file);
            return;
        }
        std::ofstream out(dir / "broken.part", std::ios::binary);
        out << c.content;
        out.close();
        fs::rename(dir / "broken.part", file);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        place(c);
        {
            Locator fresh(settings());
            EXPECT_EQ(fresh.lookup("168.95.2.1"), kUnknown);
            EXPECT_EQ(fresh.lookup("10.0.0.1"), inside());
            EXPECT_EQ(fresh.info().createdAt, 0);
            EXPECT_NE(fresh.info().problem, "");
        }

        fs::remove_all(file);
        fs::copy_file(good, file);
        Locator locator(settings());
        ASSERT_EQ(locator.lookup("168.95.2.1").asn, 3462u);
        const std::int64_t created = locator.info().createdAt;
        place(c);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(locator.reload());
        EXPECT_FALSE(locator.checkFile());   // the same broken file: not tried again
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("keeping the one created"), std::string::npos) << log;
        EXPECT_EQ(locator.lookup("168.95.2.1").asn, 3462u);
        EXPECT_EQ(locator.lookup("168.95.1.1").asn, 64500u);
        EXPECT_EQ(locator.info().createdAt, created);
        EXPECT_EQ(locator.info().vendor, "Corvantis good");
        EXPECT_NE(locator.info().problem, "");
    }
}

// Threads look up the same address without pause while the file is replaced: each sees the
// old answer, then the new one, never anything else and never the old one again; after
// checkFile() returns every lookup has the new answer. A broken replacement changes nothing.
TEST_F(Location, AFileReplacedWhileThreadsLookUp) {
    writeDatabase(file, "Corvantis old", kAses, kNetworks);
    Locator locator(settings());
    const Network before = known(3462, "Chunghwa Telecom Co., Ltd.", "TW");
    const Network after = known(64777, "Replaced Net", "JP");
    const fs::path next = dir / "next.db";
    // The new file also renames AS3462: a name kept from the old file must not stay.
    writeDatabase(next, "Corvantis new", {{64777, "Replaced Net"}, {3462, "Chunghwa Renamed"}},
                  {{"168.95.0.0/16", 64777, "JP"}, {"2001:b000::/20", 3462, "TW"}});
    ASSERT_EQ(locator.lookup("2001:b000::7"), before);

    constexpr int kThreads = 4;
    constexpr long kMaxLookups = 5'000'000;   // each thread's bound
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, backwards{0};
    std::vector<std::atomic<long>> olds(kThreads), news(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const char* address = t % 2 ? "168.95.7.7" : "::ffff:168.95.7.7";
            bool seenNew = false;
            for (long i = 0; i < kMaxLookups && !stop; ++i) {
                const Network n = locator.lookup(address);
                if (n == before) {
                    if (seenNew)
                        ++backwards;
                    ++olds[t];
                } else if (n == after) {
                    seenNew = true;
                    ++news[t];
                } else {
                    ++wrong;
                }
            }
        });
    const auto waitFor = [&](const std::vector<std::atomic<long>>& counts) {
        for (int t = 0; t < kThreads; ++t)
            while (counts[t] < 1000 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
    };
    waitFor(olds);

    // A broken file in between: the old database stays.
    {
        std::ofstream(dir / "broken.part") << "garbage";
        fs::rename(dir / "broken.part", file);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(locator.checkFile());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(locator.lookup("168.95.7.7"), before);

    fs::rename(next, file);
    EXPECT_TRUE(locator.checkFile());
    EXPECT_EQ(locator.lookup("168.95.7.7"), after);
    EXPECT_EQ(locator.lookup("2001:b000::7"), known(3462, "Chunghwa Renamed", "TW"));
    EXPECT_EQ(locator.info().vendor, "Corvantis new");
    waitFor(news);
    EXPECT_TRUE(locator.reload()) << "an explicit reload reads the same file again";
    EXPECT_EQ(locator.lookup("168.95.7.7"), after);
    stop = true;
    for (std::thread& t : threads)
        t.join();

    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(backwards, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_GE(olds[t], 1000) << t;
        EXPECT_GE(news[t], 1000) << t;
    }
}

// The watcher thread notices a file renamed over the one in use, within a few checks.
TEST_F(Location, TheWatcherReadsAReplacedFile) {
    writeDatabase(file, "Corvantis old", kAses, kNetworks);
    Locator locator(settings(1));
    ASSERT_EQ(locator.lookup("168.95.2.1").asn, 3462u);
    writeDatabase(file, "Corvantis new", {{64777, "Replaced Net"}}, {{"168.95.0.0/16", 64777, "JP"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (locator.lookup("168.95.2.1").asn != 64777u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(locator.lookup("168.95.2.1"), known(64777, "Replaced Net", "JP"));
    EXPECT_EQ(locator.info().vendor, "Corvantis new");
}

// Debian's packaged database (libloc-database), offline. Checked with Debian's `location
// lookup` against the same file.
TEST(PackagedLocation, WellKnownNetworks) {
    const char* packaged = "/usr/share/libloc-location/location.db";
    if (!fs::exists(packaged))
        GTEST_SKIP() << packaged << " is absent (Debian's libloc-database is not installed)";
    LocationSettings s;
    s.databaseFile = packaged;
    s.checkSec = 0;
    Locator locator(s);
    ASSERT_GT(locator.info().createdAt, 0);
    struct Case {
        const char* address;
        std::uint32_t asn;
        const char* name;
        const char* country;
    };
    const Case cases[] = {
        {"168.95.1.1", 3462, "Chunghwa Telecom Co., Ltd.", "TW"},
        {"140.112.8.116", 1659, "Taiwan Academic Network (TANet) Information Center", "TW"},
        {"8.8.8.8", 15169, "GOOGLE", "US"},
        {"2001:4860:4860::8888", 15169, "GOOGLE", "US"},
        {"2001:288::1", 1659, "Taiwan Academic Network (TANet) Information Center", "TW"},
        {"2001:b000::1", 0, "", "TW"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(locator.lookup(c.address)), describe(known(c.asn, c.name, c.country))) << c.address;
    EXPECT_EQ(locator.lookup("192.168.1.1"), inside());
}

// The file the receiver reads by default is the one Debian's libloc links to the packaged
// database and `location update` replaces.
TEST(PackagedLocation, TheDefaultFileIsALocationDatabase) {
    const LocationSettings defaults;
    if (!fs::exists(defaults.databaseFile))
        GTEST_SKIP() << defaults.databaseFile << " is absent (Debian's libloc1 and libloc-database are not installed)";
    LocationSettings s = defaults;
    s.checkSec = 0;
    Locator locator(s);
    EXPECT_GT(locator.info().createdAt, 0);
    EXPECT_EQ(locator.info().problem, "");
    EXPECT_EQ(locator.lookup("168.95.1.1").asn, 3462u);
}
