// The token bucket per sender: the burst, the refill rate, and a bounded table of addresses.
#include <gtest/gtest.h>

#include <string>

#include "http/rate_limit.h"

using namespace receiver;

TEST(RateLimit, BurstThenTheRefillRate) {
    // 60 a minute refills one token per second, with a burst of 3. Times are passed in, so the
    // test never sleeps: after the burst the wait is 1 s, and 1001 ms later exactly one request
    // passes.
    RateLimiter limiter(60, 3, 1000);
    auto t = RateLimiter::Clock::now();
    int retry = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", retry, t));
    EXPECT_FALSE(limiter.allow("a", retry, t));
    EXPECT_EQ(retry, 1);
    EXPECT_TRUE(limiter.allow("b", retry, t)) << "another address has its own bucket";
    EXPECT_TRUE(limiter.allow("a", retry, t + std::chrono::milliseconds(1001)));
    EXPECT_FALSE(limiter.allow("a", retry, t + std::chrono::milliseconds(1002)));
    RateLimiter slow(1, 1, 1000);
    ASSERT_TRUE(slow.allow("a", retry, t));
    ASSERT_FALSE(slow.allow("a", retry, t));
    EXPECT_EQ(retry, 60);
    // A rate of 0 turns the limit off, whatever the burst.
    RateLimiter off(0, 1, 1000);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.allow("a", retry, t));
}

TEST(RateLimit, TheTableOfAddressesStaysBounded) {
    RateLimiter limiter(60, 2, 100);
    auto t = RateLimiter::Clock::now();
    int retry = 0;
    // 10000 addresses at one instant overfill the table of 100 before any entry has aged.
    for (int i = 0; i < 10000; ++i) limiter.allow("addr" + std::to_string(i), retry, t);
    EXPECT_TRUE(limiter.allow("addr9999", retry, t));
}
