// The replies as the player's program reads them: short, plain, valid UTF-8 JSON.
#include <gtest/gtest.h>

#include <string>

#include "http/replies.h"
#include "intake/validation.h"

using namespace receiver;

TEST(Replies, FitWhatThePlayersProgramReads) {
    for (const char* text : {replies::kNotAReport, replies::kTooLarge, replies::kTooOften, replies::kCannotStore,
                             replies::kNoSuchPath, replies::kWrongMethod, replies::kHeadersTooLarge,
                             replies::kTooSlow, replies::kNeedToken, replies::kNoSuchReceipt, replies::kBadQuery,
                             replies::kBusy}) {
        const std::string s = text;
        EXPECT_LE(s.size(), 199u) << s;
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
