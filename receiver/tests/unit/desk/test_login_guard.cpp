// The sign-in slow-down: per address, per account, and a table that stays bounded.
#include <gtest/gtest.h>

#include <string>

#include "desk/login_guard.h"
#include "util/config.h"

using namespace receiver;

TEST(LoginGuard, WaitsAfterTheFreeFailuresAndDoubles) {
    Config c;
    c.deskLoginFreeFailures = 5;
    c.deskLoginDelayMs = 1000;
    c.deskLoginMaxDelayMs = 4000;
    c.deskLoginForgetSec = 60;
    LoginGuard g(c);
    const std::int64_t t = 1000000;
    struct Step {
        int failures;
        std::int64_t wait;
    };
    int done = 0;
    for (Step s : {Step{1, 0}, Step{4, 0}, Step{5, 1000}, Step{6, 2000}, Step{7, 4000}, Step{9, 4000}}) {
        while (done < s.failures) g.failed("192.0.2.7", "admin", t), ++done;
        EXPECT_EQ(g.waitMs("192.0.2.7", "admin", t), s.wait) << s.failures << " failures";
    }
    EXPECT_EQ(g.waitMs("192.0.2.8", "admin", t), 0) << "another address";
    EXPECT_EQ(g.waitMs("192.0.2.7", "admin", t + 3000), 1000);
    EXPECT_EQ(g.waitMs("192.0.2.7", "admin", t + 61000), 0) << "forgotten after a quiet minute";
    g.failed("192.0.2.9", "other", t);
    g.succeeded("192.0.2.9", "other", t);
    EXPECT_EQ(g.waitMs("192.0.2.9", "other", t), 0);
}

// Guesses at one account from many addresses are slowed too, for a short while at most, and
// not for an address that signed in to it lately.
TEST(LoginGuard, AnAccountGuessedFromManyAddressesWaitsButItsKnownAddressDoesNot) {
    Config c;
    c.deskLoginFreeFailures = 5;
    c.deskLoginAccountFreeFailures = 10;
    c.deskLoginDelayMs = 1000;
    c.deskLoginAccountMaxDelayMs = 8000;
    c.deskLoginForgetSec = 900;
    LoginGuard g(c);
    const std::int64_t t = 1000000;
    g.succeeded("203.0.113.1", "admin", t - 1000);   // the administrator's own address
    for (int i = 0; i < 10; ++i) {
        const std::string address = "198.51.100." + std::to_string(i);
        EXPECT_EQ(g.waitMs(address, "admin", t), 0) << i;
        g.failed(address, "admin", t);
    }
    EXPECT_EQ(g.waitMs("198.51.100.200", "admin", t), 1000) << "a new address waits for the account";
    EXPECT_EQ(g.waitMs("198.51.100.200", "someone", t), 0) << "another account does not";
    EXPECT_EQ(g.waitMs("203.0.113.1", "admin", t), 0) << "the known address is not held";
    for (int i = 0; i < 20; ++i) g.failed("198.51.100." + std::to_string(100 + i), "admin", t);
    EXPECT_EQ(g.waitMs("198.51.100.200", "admin", t), 8000) << "never longer than the account's ceiling";
    EXPECT_EQ(g.waitMs("198.51.100.200", "admin", t + 8000), 0) << "and then it may try";
}

// A full table makes room by age: the quietest entry goes, the others stay counted.
TEST(LoginGuard, AFullTableDropsTheQuietestNotEverything) {
    Config c;
    c.deskLoginFreeFailures = 2;
    c.deskLoginAccountFreeFailures = 1000;
    c.deskLoginDelayMs = 1000;
    c.deskLoginTableMax = 4;
    c.deskLoginForgetSec = 900;
    LoginGuard g(c);
    const std::int64_t t = 1000000;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k) g.failed("192.0.2." + std::to_string(i), "admin", t + i);
    EXPECT_EQ(g.addressesTracked(), 4u);
    g.failed("192.0.2.99", "admin", t + 10);
    EXPECT_EQ(g.addressesTracked(), 4u);
    EXPECT_EQ(g.waitMs("192.0.2.0", "admin", t + 10), 0) << "the quietest went";
    for (int i = 1; i < 4; ++i) EXPECT_GT(g.waitMs("192.0.2." + std::to_string(i), "admin", t + 10), 0) << i;
    g.failed("192.0.2.98", "admin", t + 2000000);   // long after: the quiet ones are dropped by age
    EXPECT_EQ(g.addressesTracked(), 1u);
}
