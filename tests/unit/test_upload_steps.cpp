// The upload's attempt rules and message table against the scripted HTTP stack
// (support/fake_http.h), and the reply field lookup.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "platform/http.h"
#include "report/upload.h"
#include "support/fake_http.h"

namespace {

ScriptedStack& stack = fakeHttp;

const char16_t kUntouched[] = u"(untouched)";
const char16_t kSecureText[] = u"安全連線失敗（Win7 請安裝 KB3140245 / KB2533623 啟用 TLS 1.2）";

ScriptedAttempt replied(int status, const std::string& body) { return {true, 0, httpReplied, 0, status, body}; }
ScriptedAttempt failed(HttpOutcome outcome, uint32_t code) { return {true, 0, outcome, code, 0, ""}; }
ScriptedAttempt notOpened(uint32_t code) { return {false, code, httpOtherFailure, 0, 0, ""}; }

struct Upload {
    int status;
    std::u16string message;
    std::string reply;
};

Upload runUpload(const ScriptedStack& script, int messageCapacity = 200) {
    stack = script;
    char reply[1024];
    memset(reply, 'X', sizeof reply);
    char16_t message[200];
    memset(message, 0, sizeof message);
    for (int i = 0; kUntouched[i] != 0; i++) message[i] = kUntouched[i];
    int status = uploadReport(u"https://example.test/api/quillop", "{\"v\":1}", reply, sizeof reply, message,
                              messageCapacity);
    EXPECT_FALSE(stack.sessionOpen) << "the session was left open";
    EXPECT_FALSE(stack.requestOpen) << "a request was left open";
    EXPECT_NE(memchr(reply, 0, sizeof reply), nullptr) << "the reply area is not terminated";
    return {status, message, reply};
}

std::string joined(const std::vector<std::string>& calls) {
    std::string all;
    for (const std::string& c : calls) all += (all.empty() ? "" : ", ") + c;
    return all;
}

const char kOneAttempt[] = "crack, session, connect, request, send, status, read, close request, close session";
const char kTwoFailures[] =
    "crack, session, connect, request, send, close request, request, send, close request, close session";

}  // namespace

TEST(UploadSteps, SetupFailuresEndTheUploadAtOnce) {
    struct SetupCase {
        const char* name;
        ScriptedStack script;
        std::u16string message;
        const char* calls;
    };
    ScriptedStack badUrl;
    badUrl.cracks = false;
    ScriptedStack noHost;
    noHost.host = u"";
    ScriptedStack noSession;
    noSession.opensSession = false;
    noSession.sessionCode = 8;
    ScriptedStack noConnection;
    noConnection.connects = false;
    noConnection.connectCode = 12005;
    ScriptedStack noRequest;
    noRequest.attempts = {notOpened(12019)};
    ScriptedStack noSecondRequest;
    noSecondRequest.attempts = {failed(httpTimedOut, 12002), notOpened(8)};
    const SetupCase cases[] = {
        {"URL", badUrl, u"上傳網址格式錯誤", "crack"},
        {"URL without host", noHost, u"上傳網址格式錯誤", "crack"},
        {"session", noSession, u"WinHttpOpen 失敗 8", "crack, session"},
        {"connection", noConnection, u"WinHttpConnect 失敗 12005", "crack, session, connect, close session"},
        {"request", noRequest, u"WinHttpOpenRequest 失敗 12019", "crack, session, connect, request, close session"},
        {"second request", noSecondRequest, u"WinHttpOpenRequest 失敗 8",
         "crack, session, connect, request, send, close request, request, close session"},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        Upload u = runUpload(c.script);
        EXPECT_EQ(u.status, 0);
        EXPECT_EQ(u.message, c.message);
        EXPECT_EQ(u.reply, "");
        EXPECT_EQ(joined(stack.calls), c.calls);
    }
}

TEST(UploadSteps, AttemptRulesAndMessages) {
    struct AttemptCase {
        const char* name;
        bool secure;
        std::vector<ScriptedAttempt> attempts;
        int status;
        std::u16string message;
        std::string reply;
        const char* calls;
    };
    const AttemptCase cases[] = {
        {"200 at once", true, {replied(200, "{\"id\":\"A\"}")}, 200, kUntouched, "{\"id\":\"A\"}", kOneAttempt},
        {"500 at once: no second attempt", false, {replied(500, "no")}, 500, kUntouched, "no", kOneAttempt},
        {"time-out, then 200", false, {failed(httpTimedOut, 12002), replied(200, "ok")}, 200, u"連線逾時", "ok",
         "crack, session, connect, request, send, close request, request, send, status, read, close request, "
         "close session"},
        {"two time-outs", false, {failed(httpTimedOut, 12002), failed(httpTimedOut, 12002)}, 0, u"連線逾時", "", kTwoFailures},
        {"time-out, then refused", false, {failed(httpTimedOut, 12002), failed(httpCannotConnect, 12029)}, 0,
         u"連不上網站", "", kTwoFailures},
        {"time-out, then no such host", false, {failed(httpTimedOut, 1), failed(httpNameNotResolved, 12007)}, 0,
         u"找不到網站主機", "", kTwoFailures},
        {"other codes", false, {failed(httpTimedOut, 12002), failed(httpOtherFailure, 4294967295u)}, 0,
         u"上傳失敗（錯誤 4294967295）", "", kTwoFailures},
        {"secure: first secure failure writes nothing", true,
         {failed(httpSecureFailure, 12175), replied(200, "ok")}, 200, kUntouched, "ok", nullptr},
        {"secure: two secure failures", true, {failed(httpSecureFailure, 12175), failed(httpSecureFailure, 12175)}, 0,
         kSecureText, "", kTwoFailures},
        {"secure: secure failure, then reply without status", true,
         {failed(httpSecureFailure, 12175), replied(0, "late")}, 0, kUntouched, "late", nullptr},
        {"plain: a secure failure is told at once", false, {failed(httpSecureFailure, 12175), replied(200, "ok")}, 200,
         kSecureText, "ok", nullptr},
        {"plain: secure failure, then time-out", false,
         {failed(httpSecureFailure, 12175), failed(httpTimedOut, 12002)}, 0, u"連線逾時", "", kTwoFailures},
        {"secure: time-out, then secure failure", true, {failed(httpTimedOut, 12002), failed(httpSecureFailure, 12175)},
         0, kSecureText, "", kTwoFailures},
        {"reply without status, then 200 overwrites the area", false,
         {replied(0, "FIRST-BODY-LONGER"), replied(200, "2nd")}, 200, kUntouched, "2nd",
         "crack, session, connect, request, send, status, read, close request, request, send, status, read, "
         "close request, close session"},
        {"two replies without status", false, {replied(0, "one"), replied(0, "two")}, 0, kUntouched, "two", nullptr},
        {"time-out, then reply without status", false, {failed(httpTimedOut, 12002), replied(0, "x")}, 0, u"連線逾時", "x",
         nullptr},
        {"status but failed send keeps the earlier body", false, {replied(0, "kept"), failed(httpTimedOut, 12002)}, 0,
         u"連線逾時", "kept", nullptr},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStack script;
        script.secure = c.secure;
        script.attempts = c.attempts;
        Upload u = runUpload(script);
        EXPECT_EQ(u.status, c.status);
        EXPECT_EQ(u.message, c.message);
        EXPECT_EQ(u.reply, c.reply);
        if (c.calls != nullptr) {
            EXPECT_EQ(joined(stack.calls), c.calls);
        }
        EXPECT_EQ(stack.next, (int)c.attempts.size()) << "every scripted attempt is made, no more";
        EXPECT_EQ(stack.sentBody, "{\"v\":1}");
    }
}

TEST(UploadSteps, UsesThePhaseTimeoutsAndTheReplyRoom) {
    ScriptedStack script;
    script.attempts = {replied(200, std::string(2000, 'b'))};
    Upload u = runUpload(script);
    EXPECT_EQ(stack.timeouts.resolveMs, 10000u);
    EXPECT_EQ(stack.timeouts.connectMs, 10000u);
    EXPECT_EQ(stack.timeouts.sendMs, 15000u);
    EXPECT_EQ(stack.timeouts.receiveMs, 15000u);
    EXPECT_EQ(stack.replyRoom, 1023u);
    EXPECT_EQ(u.reply, std::string(1023, 'b'));
}

TEST(UploadSteps, MessageIsCutToItsArea) {
    ScriptedStack script;
    script.attempts = {failed(httpOtherFailure, 12152), failed(httpOtherFailure, 12152)};
    Upload u = runUpload(script, 8);
    EXPECT_EQ(u.message, u"上傳失敗（錯誤");  // 7 units and the terminator
}

TEST(FindReplyField, MatchesTheQuotedNameColonQuote) {
    struct FieldCase {
        const char* reply;
        const char* name;
        int outSize;
        bool found;
        const char* value;
    };
    const FieldCase cases[] = {
        {"{\"id\":\"R-1\"}", "id", 32, true, "R-1"},
        {"{\"id\":\"\"}", "id", 32, true, ""},
        {"{\"id\": \"R-1\"}", "id", 32, false, nullptr},
        {"{\"id\" :\"R-1\"}", "id", 32, false, nullptr},
        {"{\"id\":12345}", "id", 32, false, nullptr},
        {"{\"id\":null}", "id", 32, false, nullptr},
        {"{\"ID\":\"R-1\"}", "id", 32, false, nullptr},
        {"{\"uuid\":\"R-1\"}", "id", 32, false, nullptr},
        {"{\"xid\":\"Q\",\"id\":\"R\"}", "id", 32, true, "R"},
        {"{\"a\":{\"id\":\"deep\"},\"id\":\"top\"}", "id", 32, true, "deep"},
        {"{\"note\":\"\\\"id\\\":\\\"fake\\\"\",\"id\":\"real\"}", "id", 32, true, "real"},
        {"{\"id\":\"ab\\\"cd\"}", "id", 32, true, "ab\\"},
        {"{\"id\":\"unterminated", "id", 32, false, nullptr},  // cut reply: no receipt
        {"{\"id\":\"VO-12", "id", 32, false, nullptr},
        {"{\"id\":\"", "id", 32, false, nullptr},
        {"{\"id\":\"VO-12\"", "id", 32, true, "VO-12"},
        {"{\"id\":\"0123456789\"}", "id", 5, true, "0123"},
        {"{\"id\":\"0123456789\"}", "id", 1, true, ""},
        {"{\"id\":\"" "0123456789012345678901234567890123456789\"}", "id", 32, true,
         "0123456789012345678901234567890"},  // a closed value cut to 31 bytes
        {"{\"error\":\"忙碌\",\"id\":\"R\"}", "error", 200, true, "忙碌"},
        {"", "id", 32, false, nullptr},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " / " + c.name);
        char out[256];
        memset(out, '#', sizeof out);
        out[sizeof out - 1] = 0;
        bool found = findReplyField(c.reply, c.name, out, c.outSize);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_STREQ(out, c.value);
        } else {
            EXPECT_EQ(out[0], '#') << "the output must stay untouched";
        }
    }
}
