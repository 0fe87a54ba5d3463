// The read API's list query: its parameters, their bounds, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/read_api.h"
#include "util/query.h"

using namespace receiver;

TEST(ReadApi, ListQueryFromItsParameters) {
    std::vector<QueryParam> params;
    // The plus sign decodes to a space, and the empty from counts as not given. The cursor 17.3 is
    // a time in milliseconds and an id, so it becomes beforeMs 17 and beforeId 3.
    ASSERT_TRUE(decodeQuery("name=%E5%B0%8F%E6%98%8E&host=a+b&limit=5&after=17.3&from=", params));
    ListQuery q;
    ASSERT_TRUE(listQueryFrom(params, 50, 500, q));
    EXPECT_EQ(*q.name, "小明");
    EXPECT_EQ(*q.host, "a b");
    EXPECT_EQ(q.limit, 5);
    EXPECT_EQ(*q.beforeMs, 17);
    EXPECT_EQ(*q.beforeId, 3);
    EXPECT_FALSE(q.fromMs);
    // Each of these decodes well and is refused only by listQueryFrom; an unknown name is an
    // error, not ignored.
    for (const char* bad : {"limit=x", "after=12", "from=soon", "unknown=1"}) {
        std::vector<QueryParam> p;
        ListQuery lq;
        ASSERT_TRUE(decodeQuery(bad, p));
        EXPECT_FALSE(listQueryFrom(p, 50, 500, lq)) << bad;
    }
    ListQuery big;
    // A limit above the maximum is lowered to it, not refused.
    std::vector<QueryParam> limit = {{"limit", "100000"}};
    ASSERT_TRUE(listQueryFrom(limit, 50, 500, big));
    EXPECT_EQ(big.limit, 500);
}

// Cursors, times and texts that are none are refused in the list's parameters.
TEST(ReadApi, ListQueriesThatAreNoneAreRefused) {
    ListQuery q;
    // Twenty digits do not fit in 64 bits.
    EXPECT_FALSE(listQueryFrom({{"after", "99999999999999999999.1"}}, 50, 500, q));
    EXPECT_FALSE(listQueryFrom({{"from", "2026-02-31"}}, 50, 500, q));
    EXPECT_FALSE(listQueryFrom({{"name", std::string("\0abc", 4)}}, 50, 500, q));
    EXPECT_FALSE(listQueryFrom({{"host", "a\xff"}}, 50, 500, q));
    EXPECT_TRUE(listQueryFrom({{"name", "小明 100%_"}}, 50, 500, q));
}
