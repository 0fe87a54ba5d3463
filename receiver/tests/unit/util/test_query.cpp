// Query strings decoded into parameters, and the cursor a page ends with read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/query.h"

using namespace receiver;

TEST(Query, BrokenEscapesAreRefused) {
    std::vector<QueryParam> p;
    EXPECT_FALSE(decodeQuery("name=%E5%B", p));
    EXPECT_FALSE(decodeQuery("name=%zz", p));
}

// Cursors that name nothing real are refused, not wrapped round or thrown on.
TEST(Query, CursorsThatAreNoneAreRefused) {
    std::int64_t ms = 0, id = 0;
    EXPECT_TRUE(parseCursor("1798070400000.42", ms, id));
    EXPECT_EQ(ms, 1798070400000);
    EXPECT_EQ(id, 42);
    for (const char* bad : {"99999999999999999999.1", "1.99999999999999999999", "-1.2", "1.+2", ".1", "1.", "1"})
        EXPECT_FALSE(parseCursor(bad, ms, id)) << bad;
}
