#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "report/json_buffer.h"

namespace {

class JsonBufferTest : public ::testing::Test {
protected:
    void TearDown() override {
        failAllocationsFrom(-1);
        jsonRelease(&buffer);
    }
    std::string text() const { return buffer.data ? std::string(buffer.data, buffer.length) : ""; }
    void expectTerminated() const {
        ASSERT_NE(buffer.data, nullptr);
        EXPECT_LT(buffer.length, buffer.capacity);
        EXPECT_EQ(buffer.data[buffer.length], '\0');
        EXPECT_EQ(strlen(buffer.data), buffer.length);  // no NUL inside the test texts
    }
    JsonBuffer buffer = {nullptr, 0, 0};
};

// The number of reallocations one append takes: the smallest budget with which it
// succeeds (a failed try leaves the buffer as it was).
int reallocationsOf(JsonBuffer* buffer, const std::string& piece) {
    for (long budget = 0; budget <= 4; budget++) {
        uint32_t lengthBefore = buffer->length;
        failAllocationsFrom(budget);
        jsonAppend(buffer, piece.data(), (uint32_t)piece.size());
        failAllocationsFrom(-1);
        if (buffer->length == lengthBefore + piece.size()) return (int)budget;
    }
    return -1;
}

TEST_F(JsonBufferTest, GrowthFollowsTheDoublingRule) {
    struct Case {
        uint32_t startLength;  // bytes appended first (0: empty buffer)
        uint32_t append;
        uint32_t capacityBefore;
        uint32_t capacityAfter;
        int reallocations;
    };
    const Case cases[] = {
        {0, 1, 0, 4096, 1},       // first byte: exactly 4096
        {0, 4095, 0, 4096, 1},    // size needed equals the capacity
        {0, 4096, 0, 8192, 1},    // 4096 tried, doubled within the same growth
        {4000, 95, 4096, 4096, 0},
        {4000, 96, 4096, 8192, 1},
        {0, 20000, 0, 32768, 1},  // several doublings, one reallocation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startLength << " + " << c.append);
        jsonRelease(&buffer);
        if (c.startLength > 0) jsonAppend(&buffer, std::string(c.startLength, 'a').data(), c.startLength);
        ASSERT_EQ(buffer.capacity, c.capacityBefore);
        EXPECT_EQ(reallocationsOf(&buffer, std::string(c.append, 'b')), c.reallocations);
        EXPECT_EQ(buffer.capacity, c.capacityAfter);
        EXPECT_EQ(buffer.length, c.startLength + c.append);
        expectTerminated();
        EXPECT_EQ(text(), std::string(c.startLength, 'a') + std::string(c.append, 'b'));
    }
}

TEST_F(JsonBufferTest, EmptyAppendsKeepTheText) {
    jsonAppend(&buffer, "abc", 3);
    jsonAppend(&buffer, nullptr, 0);
    jsonAppendFormat(&buffer, "%s", "");
    EXPECT_EQ(text(), "abc");
    expectTerminated();
}

TEST_F(JsonBufferTest, FormattedPieceIsAppendedWholeOrNotAtAll) {
    const struct {
        int width;
        bool appended;
    } cases[] = {{1, true}, {511, true}, {512, false}, {2000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        jsonRelease(&buffer);
        jsonAppend(&buffer, "<", 1);
        jsonAppendFormat(&buffer, "%0*d", c.width, 7);
        jsonAppend(&buffer, ">", 1);
        std::string piece = c.appended ? std::string(c.width - 1, '0') + "7" : "";
        EXPECT_EQ(text(), "<" + piece + ">");
        expectTerminated();
    }
}

TEST_F(JsonBufferTest, NumbersUseTheCLocaleFormatting) {
    jsonAppendFormat(&buffer, "%.1f|%.1f|%ld|%d|%.1f", 37.44, 12.0, -240L, 0, 0.25);
    EXPECT_EQ(text(), "37.4|12.0|-240|0|0.2");  // 0.25 is an exact tie: to even
}

TEST_F(JsonBufferTest, StringsAreQuotedAndEscaped) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\x01\x0a\x1f", "\"\\u0001\\u000a\\u001f\""},
        {"\t\r", "\"\\u0009\\u000d\""},
        {"\x7f", "\"\x7f\""},
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // 中, copied unchanged
        {"\xff\x80/ ~", "\"\xff\x80/ ~\""},             // not validated, '/' not escaped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        jsonRelease(&buffer);
        jsonAppendString(&buffer, c.input.c_str());
        EXPECT_EQ(text(), c.expected);
        expectTerminated();
    }
    jsonRelease(&buffer);
    jsonAppendString(&buffer, "a\"b\\c");
    EXPECT_EQ(buffer.length, 9u);
}

TEST_F(JsonBufferTest, EveryReallocationFailingLeavesNoStorage) {
    failAllocationsFrom(0);
    jsonAppend(&buffer, "abc", 3);
    jsonAppendFormat(&buffer, "%d,%s", 42, "x");
    jsonAppendString(&buffer, "q\"\x01");
    jsonAppend(&buffer, nullptr, 0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.capacity, 0u);
    jsonRelease(&buffer);  // releasing a buffer that never had storage is harmless
    EXPECT_EQ(buffer.data, nullptr);
}

// Growths at pieces 0 (to 4096), 2 (8192), 3 (16384) and 5 (32768); piece 1 fills the
// first storage exactly and piece 4 fits without growth.
TEST_F(JsonBufferTest, AFailedGrowthLosesOnlyThatPiece) {
    const std::vector<std::string> pieces = {
        std::string(1, 'a'),    std::string(4094, 'b'), std::string(1, 'c'),
        std::string(9000, 'd'), std::string(3000, 'e'), std::string(300, 'f'),
    };
    const struct {
        long successes;   // reallocations allowed before the failing one
        int failedPiece;  // -1: every piece fits
    } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 5}, {4, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.successes);
        jsonRelease(&buffer);
        failAllocationsFrom(c.successes);
        std::string expected;
        for (int i = 0; i < (int)pieces.size(); i++) {
            jsonAppend(&buffer, pieces[i].data(), (uint32_t)pieces[i].size());
            if (i == c.failedPiece) {
                failAllocationsFrom(-1);  // later growths are tried again and succeed
            } else {
                expected += pieces[i];
            }
            if (buffer.data != nullptr) expectTerminated();
        }
        failAllocationsFrom(-1);
        EXPECT_EQ(text(), expected);
        uint32_t capacity = buffer.capacity;
        EXPECT_EQ(capacity % 4096, 0u);
        EXPECT_EQ((capacity / 4096) & (capacity / 4096 - 1), 0u);  // 4096 times 2^n
    }
}

TEST_F(JsonBufferTest, AFailedGrowthInsideAStringKeepsThePartBefore) {
    jsonAppend(&buffer, std::string(4093, 'x').data(), 4093);
    failAllocationsFrom(0);
    jsonAppendString(&buffer, "ab\"c");  // "\"a" fits, "b" needs the next storage
    failAllocationsFrom(-1);
    EXPECT_EQ(text(), std::string(4093, 'x') + "\"a");
    expectTerminated();
}

TEST_F(JsonBufferTest, GrowthPastTwoGigabytesIsRefused) {
    // A buffer that claims to hold 2^31 - 1 bytes; a refused growth never touches its
    // storage, so a one-byte stand-in is enough.
    char storage[1] = {0};
    const uint32_t counts[] = {1, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t count : counts) {
        SCOPED_TRACE(count);
        JsonBuffer huge = {storage, 0x7FFFFFFFu, 0x80000000u};
        jsonAppend(&huge, "z", count);
        EXPECT_EQ(huge.data, storage);
        EXPECT_EQ(huge.length, 0x7FFFFFFFu);
        EXPECT_EQ(huge.capacity, 0x80000000u);
    }
}

}  // namespace
