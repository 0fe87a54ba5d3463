// Receipts, tokens, addresses, the rate limit, query parsing and the reply texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "http/read_api.h"
#include "http/addresses.h"
#include "http/rate_limit.h"
#include "intake/receipts.h"
#include "http/replies.h"
#include "util/tokens.h"
#include "intake/validation.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/query.h"

using namespace receiver;

TEST(Receipts, AreShortReadableAndDistinct) {
    // The symbols are the digits and capitals without I, L, O and U: 32 of them, so ten places
    // give 2^50 receipts.
    const std::regex form("VO-[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}");
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        std::string r = newReceipt();
        ASSERT_TRUE(std::regex_match(r, form)) << r;
        ASSERT_LE(r.size(), 31u);
        seen.insert(r);
    }
    // The set drops duplicates, so its size proves that none occurred. With evenly drawn symbols,
    // 20000 receipts would collide with odds of roughly 2 in ten million.
    EXPECT_EQ(seen.size(), 20000u);
}

TEST(Receipts, TypedFormsAreNormalized) {
    const std::pair<const char*, const char*> cases[] = {
        {"VO-7K3QZ-M1X9D", "VO-7K3QZ-M1X9D"}, {"vo-7k3qz-m1x9d", "VO-7K3QZ-M1X9D"},
        {" 7K3QZ M1X9D ", "VO-7K3QZ-M1X9D"},   {"7k3qzm1x9d", "VO-7K3QZ-M1X9D"},
        {"VO-7K3QZ-MIX9D", "VO-7K3QZ-M1X9D"},  {"VO-OK3QZ-M1X9D", "VO-0K3QZ-M1X9D"},
        {"VO-7K3QZ-M1X9", ""},                 {"VO-7K3QZ-M1X9DD", ""},
        {"VO-7K3QZ-M1X9U", ""},                {"", ""},
        {"../../etc/passwd", ""},
    };
    for (auto& [typed, want] : cases) EXPECT_EQ(normalizeReceipt(typed), want) << typed;
}

TEST(Tokens, MatchOnlyTheirOwnHash) {
    const std::string a = newToken(), b = newToken();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 47u);
    // The matching hash stands second, so a comparison that stopped at the first entry would fail
    // here.
    const std::vector<std::string> known = {sha256Hex("other"), sha256Hex(a)};
    EXPECT_TRUE(tokenMatches(a, known));
    EXPECT_FALSE(tokenMatches(b, known));
    // bearerToken returns an empty string when the header holds no token, so that value must be
    // refused even if its hash is listed.
    EXPECT_FALSE(tokenMatches("", {sha256Hex("")}));
    EXPECT_FALSE(tokenMatches(sha256Hex(a), known)) << "the stored hash is not itself a token";
    // The widely published SHA-256 example for "abc" pins both the digest and its lower-case hex
    // form, which stored hashes depend on.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, BearerHeaderForms) {
    // The scheme matches in either case and spaces around the token are dropped. Another scheme or
    // a missing token both come back as the empty string, so callers have one failure value to
    // test.
    const std::pair<const char*, const char*> cases[] = {
        {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Bearer   abc  ", "abc"},
        {"Basic abc", ""},     {"Bearer", ""},         {"", ""},
    };
    for (auto& [header, want] : cases) EXPECT_EQ(bearerToken(header), want) << header;
}

TEST(Addresses, RangesAndForwardedSenders) {
    namespace ip = boost::asio::ip;
    // An address without a slash is a range of exactly that one address.
    const std::vector<Cidr> trusted = {parseCidr("10.0.0.0/8"), parseCidr("::1")};
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* sender;
    };
    const Case cases[] = {
        {"203.0.113.5", "198.51.100.1", "203.0.113.5"},          // not a proxy: its header is not believed
        {"10.1.2.3", "198.51.100.1", "198.51.100.1"},
        {"10.1.2.3", "192.0.2.9, 198.51.100.1", "198.51.100.1"},  // the right-most untrusted entry
        {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"},
        {"10.1.2.3", "", "10.1.2.3"},
        {"10.1.2.3", "junk", "10.1.2.3"},
        {"::1", "2001:db8::1", "2001:db8::1"},
        {"::ffff:10.0.0.1", "198.51.100.7", "198.51.100.7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(senderAddress(ip::make_address(c.peer), c.forwarded, trusted).to_string(), c.sender)
            << c.peer << " / " << c.forwarded;
    EXPECT_TRUE(parseCidr("192.168.0.0/16").contains(ip::make_address("192.168.255.1")));
    EXPECT_FALSE(parseCidr("192.168.0.0/17").contains(ip::make_address("192.168.128.1")));
    EXPECT_TRUE(parseCidr("0.0.0.0/0").contains(ip::make_address("1.2.3.4")));
    // Even a prefix of zero bits matches only addresses of its own family.
    EXPECT_FALSE(parseCidr("0.0.0.0/0").contains(ip::make_address("::2")));
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "host/8", "10.0.0.0/x"})
        EXPECT_THROW(parseCidr(bad), std::invalid_argument) << bad;
    std::string host;
    unsigned short port;
    // The brackets keep the colons of the IPv6 address apart from the one before the port, and
    // they are not part of the host returned.
    parseListen("[::1]:8443", host, port);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8443);
    EXPECT_THROW(parseListen("127.0.0.1", host, port), std::invalid_argument);
    // 70000 is above 65535; stored unchecked in an unsigned short it would become port 4464.
    EXPECT_THROW(parseListen("127.0.0.1:70000", host, port), std::invalid_argument);
}

TEST(RateLimit, BurstThenTheRefillRate) {
    RateLimiter limiter(60, 3, 1000);
    // The time is passed in with each call, so refills are tested without sleeping.
    auto t = RateLimiter::Clock::now();
    int retry = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", retry, t));
    EXPECT_FALSE(limiter.allow("a", retry, t));
    // At 60 a minute one token takes a second to come back, which is the wait reported in seconds.
    EXPECT_EQ(retry, 1);
    EXPECT_TRUE(limiter.allow("b", retry, t)) << "another address has its own bucket";
    EXPECT_TRUE(limiter.allow("a", retry, t + std::chrono::milliseconds(1001)));
    // By 1001 ms one token had come back and was spent at once; a millisecond later only a small
    // fraction of the next one exists.
    EXPECT_FALSE(limiter.allow("a", retry, t + std::chrono::milliseconds(1002)));
    RateLimiter slow(1, 1, 1000);
    ASSERT_TRUE(slow.allow("a", retry, t));
    ASSERT_FALSE(slow.allow("a", retry, t));
    // One request a minute means the empty bucket needs the full 60 seconds.
    EXPECT_EQ(retry, 60);
    // A rate of 0 turns limiting off, so the burst of 1 does not hold back the hundred calls.
    RateLimiter off(0, 1, 1000);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("a", retry, t));
}

TEST(RateLimit, TheTableOfAddressesStaysBounded) {
    RateLimiter limiter(60, 2, 100);
    auto t = RateLimiter::Clock::now();
    int retry = 0;
    for (int i = 0; i < 10000; ++i) limiter.allow("addr" + std::to_string(i), retry, t);
    // This address spent one of its two tokens in the loop at the same instant, so a second
    // request still passes after the flood of other addresses.
    EXPECT_TRUE(limiter.allow("addr9999", retry, t));
}

TEST(Queries, TimesCursorsAndFilters) {
    std::int64_t ms = 0;
    ASSERT_TRUE(parseTime("2026-12-24", ms));
    EXPECT_EQ(ms, 1798070400000LL);
    ASSERT_TRUE(parseTime("2026-12-24T08:00:00+08:00", ms));
    // 08:00 at +08:00 is midnight UTC, the same instant as the bare date above.
    EXPECT_EQ(ms, 1798070400000LL);
    ASSERT_TRUE(parseTime("2026-12-24T00:00:00.250Z", ms));
    EXPECT_EQ(ms, 1798070400250LL);
    ASSERT_TRUE(parseTime("1798070400000", ms));
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-24T25:00:00Z", "2026-12-24X"})
        EXPECT_FALSE(parseTime(bad, ms)) << bad;
    EXPECT_EQ(isoTime(1798070400250LL), "2026-12-24T00:00:00.250Z");

    std::vector<QueryParam> params;
    // Percent escapes are joined as UTF-8 bytes and a plus becomes a space. The cursor 17.3 splits
    // at its dot into time 17 and id 3, and the empty "from" leaves that filter unset.
    ASSERT_TRUE(decodeQuery("name=%E5%B0%8F%E6%98%8E&host=a+b&limit=5&after=17.3&from=", params));
    ListQuery q;
    ASSERT_TRUE(listQueryFrom(params, 50, 500, q));
    EXPECT_EQ(*q.name, "小明");
    EXPECT_EQ(*q.host, "a b");
    EXPECT_EQ(q.limit, 5);
    EXPECT_EQ(*q.beforeMs, 17);
    EXPECT_EQ(*q.beforeId, 3);
    EXPECT_FALSE(q.fromMs);
    // These strings decode without error and are refused only by listQueryFrom, which checks names
    // and values: a number that is none, a cursor without its id, an unreadable time and an
    // unknown name.
    for (const char* bad : {"limit=x", "after=12", "from=soon", "unknown=1"}) {
        std::vector<QueryParam> p;
        ListQuery lq;
        ASSERT_TRUE(decodeQuery(bad, p));
        EXPECT_FALSE(listQueryFrom(p, 50, 500, lq)) << bad;
    }
    std::vector<QueryParam> p;
    // The first string ends in the middle of an escape and the second has letters that are not hex
    // digits.
    EXPECT_FALSE(decodeQuery("name=%E5%B", p));
    EXPECT_FALSE(decodeQuery("name=%zz", p));
    ListQuery big;
    std::vector<QueryParam> limit = {{"limit", "100000"}};
    ASSERT_TRUE(listQueryFrom(limit, 50, 500, big));
    // A limit above the maximum is lowered to it, whereas one that is not a number is refused.
    EXPECT_EQ(big.limit, 500);
}

TEST(Replies, FitWhatThePlayersProgramReads) {
    for (const char* text : {replies::kNotAReport, replies::kTooLarge, replies::kTooOften, replies::kCannotStore,
                             replies::kNoSuchPath, replies::kWrongMethod, replies::kHeadersTooLarge,
                             replies::kTooSlow, replies::kNeedToken, replies::kNoSuchReceipt, replies::kBadQuery,
                             replies::kBusy}) {
        const std::string s = text;
        // size() counts bytes, so a non-ASCII character uses up two or more of the limit.
        EXPECT_LE(s.size(), 199u) << s;
        // The expected error reply has the text between its quotes unchanged, so a quote or
        // backslash in it would break the JSON.
        EXPECT_EQ(s.find('"'), std::string::npos) << s;
        EXPECT_EQ(s.find('\\'), std::string::npos) << s;
        // Valid UTF-8: a report carrying it as its note is accepted by the real parser.
        std::string doc = "{\"v\":1,\"tool\":\"\",\"name\":\"\",\"note\":\"" + s +
                          "\",\"os\":\"\",\"localTime\":\"\",\"tzMinutes\":0,\"durationSec\":0,\"targets\":[]}";
        EXPECT_TRUE(validateReport(doc).ok) << s;
        EXPECT_EQ(replies::error(text), "{\"error\":\"" + s + "\"}");
    }
    EXPECT_EQ(replies::receipt("VO-1"), "{\"id\":\"VO-1\"}");
}
