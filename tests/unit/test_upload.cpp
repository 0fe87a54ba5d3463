// The upload against a real HTTP server on 127.0.0.1 that this test starts and scripts:
// the real HTTP stack of the build (libcurl natively, WinHTTP on Windows), the real
// console, and the outcome lines as they land in the Transcript.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "platform/http.h"
#include "report/upload.h"
#include "support/scripted_http_server.h"

namespace {

const std::string kSending = "正在傳送結果給管理員…\r\n";

std::u16string ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string deliveredLine(const std::string& receipt) {
    return "  ✔ 已送出，回條編號：" + receipt + "（回報問題時附上這個編號）\r\n";
}
std::string rejectedLine(int status, const std::string& text) {
    return "  ✘ 伺服器拒收（HTTP " + std::to_string(status) + "）" + text + "\r\n";
}
std::string failedLine(const std::string& reason) { return "  ✘ 無法送出：" + reason + "\r\n"; }

struct Delivery {
    bool delivered;
    std::string said;  // what the delivery added to the Transcript
    std::vector<std::string> requests;
    int connections;
    int port;
};

// Runs one delivery against a fresh server playing `script`; `url` may hold "PORT".
Delivery deliverAgainst(const std::vector<ServerStep>& script, const std::string& url,
                        const char* body = "{\"v\":1}") {
    ScriptedHttpServer server;
    Delivery result = {false, "", {}, 0, 0};
    if (!startScriptedHttpServer(&server, script)) {
        ADD_FAILURE() << "the test server did not start";
        return result;
    }
    std::string full = url;
    size_t at = full.find("PORT");
    if (at != std::string::npos) full.replace(at, 4, std::to_string(server.port));
    uint32_t before = transcript.length;
    result.delivered = deliverReport(ascii16(full).c_str(), body);
    stopScriptedHttpServer(&server);
    if (transcript.data != nullptr)
        result.said.assign((const char*)transcript.data + before, transcript.length - before);
    result.requests = server.requests;
    result.connections = server.connections;
    result.port = server.port;
    return result;
}

const char kUrl[] = "http://127.0.0.1:PORT/api/quillop";

class Upload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initConsole(); }
    void TearDown() override {
        setUploadReceiveTimeout(15000);
        setUploadConnectTimeout(10000);
    }
};

// ---- the reply and its outcome line ---------------------------------------------------

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    bool delivered;
    std::string line;
};

TEST_F(Upload, ReplyGivesTheOutcomeLine) {
    const std::string longId(40, 'K');
    const std::string longError(250, 'e');
    // The id's pattern ends at byte 1016 of the body: 7 bytes of its value fit the area.
    const std::string edgePad(1016 - strlen("{\"pad\":\"") - strlen("\",\"id\":\""), 'p');
    const std::vector<ReplyCase> cases = {
        {"id", 200, "{\"id\":\"R-0042-XY\"}", true, deliveredLine("R-0042-XY")},
        {"id among other fields", 200, "{\"ok\":true,\"id\":\"A7\",\"at\":3}", true, deliveredLine("A7")},
        {"space before the value", 200, "{\"id\": \"R-0042\"}", false, rejectedLine(200, "")},
        {"number", 200, "{\"id\":12345}", false, rejectedLine(200, "")},
        {"200 with error only", 200, "{\"error\":\"稍後再試\"}", false, rejectedLine(200, "稍後再試")},
        {"500 with error", 500, "{\"error\":\"資料庫忙碌\"}", false, rejectedLine(500, "資料庫忙碌")},
        {"500 with id", 500, "{\"id\":\"R-1\"}", false, rejectedLine(500, "")},
        {"403 empty", 403, "", false, rejectedLine(403, "")},
        {"id cut to 31", 200, "{\"id\":\"" + longId + "\"}", true, deliveredLine(longId.substr(0, 31))},
        {"error cut to 199", 500, "{\"error\":\"" + longError + "\"}", false, rejectedLine(500, longError.substr(0, 199))},
        {"id past 1023 bytes", 200, "{\"pad\":\"" + std::string(1100, 'p') + "\",\"id\":\"LATE\"}", false, rejectedLine(200, "")},
        // The closing quote lies beyond the area: no receipt, whatever was read of it.
        {"id cut by the reply area", 200, "{\"pad\":\"" + edgePad + "\",\"id\":\"ABCDEFGHIJ\"}", false, rejectedLine(200, "")},
        {"empty id", 200, "{\"id\":\"\"}", true, deliveredLine("")},
        {"id early, long body", 200, "{\"id\":\"EARLY\",\"pad\":\"" + std::string(20000, 'p') + "\"}", true, deliveredLine("EARLY")},
        {"control characters in id", 200, "{\"id\":\"AB\x1b[2J\x07\x7f\xc2\x9b" "CD\"}", true,
         deliveredLine("AB\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "CD")},
        {"control characters in error", 503, "{\"error\":\"bad\r\n\x1b]0;t\x07\tend\"}", false,
         rejectedLine(503, "bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]0;t\xEF\xBF\xBD\xEF\xBF\xBD" "end")},
        // U+202E and U+2066 would turn the rest of the line around on the screen.
        {"direction marks in id", 200, "{\"id\":\"VO-\u202e21\u2066x\u2069\"}", true,
         deliveredLine("VO-\uFFFD21\uFFFDx\uFFFD")},
        {"direction marks in error", 500, "{\"error\":\"\u202a\u202b\u202c\u202d ok \u2067\u2068\"}", false,
         rejectedLine(500, "\uFFFD\uFFFD\uFFFD\uFFFD ok \uFFFD\uFFFD")},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d = deliverAgainst({replyStep(c.status, c.body)}, kUrl);
        EXPECT_EQ(d.delivered, c.delivered);
        EXPECT_EQ(d.said, kSending + c.line);
        EXPECT_EQ(d.requests.size(), 1u) << "a reply with a status gets no second attempt";
    }
}

TEST_F(Upload, CutReplyHasNoReceipt) {
    // The head promises 40 bytes; the receipt's closing quote never comes, whether the
    // server then closes or falls silent. The player must hand the file in instead.
    setUploadReceiveTimeout(1000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 40\r\nConnection: close\r\n\r\n";
    const std::string cut = head + "{\"id\":\"VO-12";
    struct CutCase {
        const char* name;
        ServerStep step;
    };
    const CutCase cases[] = {
        {"closed", rawStep(cut)},
        {"silent", stallStep(cut)},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d = deliverAgainst({c.step, replyStep(200, "{\"id\":\"SECOND\"}")}, kUrl);
        EXPECT_FALSE(d.delivered);
        EXPECT_EQ(d.said, kSending + rejectedLine(200, ""));
        EXPECT_EQ(d.requests.size(), 1u) << "a reply with a status gets no second attempt";
    }
}

TEST_F(Upload, RedirectIsTheReplyNotAPlaceToGo) {
    // Followed, a 302 would fetch the id of another page with a GET and no report.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        const std::string body = "{\"id\":\"ELSEWHERE\"}";
        const std::string raw = "HTTP/1.1 " + std::to_string(status) + " Moved\r\n"
                                "Location: /final\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
        Delivery d = deliverAgainst({rawStep(raw), replyStep(200, body)}, kUrl);
        EXPECT_FALSE(d.delivered);
        EXPECT_EQ(d.said, kSending + rejectedLine(status, ""));
        EXPECT_EQ(d.requests.size(), 1u);
    }
}

TEST_F(Upload, ReplyAreaHoldsAtMost1023Bytes) {
    const std::string big(5000, 'z');
    ScriptedHttpServer server;
    ASSERT_TRUE(startScriptedHttpServer(&server, {replyStep(200, big)}));
    char reply[1024];
    memset(reply, 'X', sizeof reply);
    char16_t message[200] = {0};
    std::u16string url = ascii16("http://127.0.0.1:" + std::to_string(server.port) + "/");
    int status = uploadReport(url.c_str(), "{}", reply, sizeof reply, message, 200);
    stopScriptedHttpServer(&server);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(std::string(reply), big.substr(0, 1023));
    EXPECT_EQ(message[0], 0);
}

// ---- the request as the server received it ---------------------------------------------

TEST_F(Upload, RequestIsThePostOfTheReport) {
    const char body[] = "{\"v\":1,\"nick\":\"小明\",\"note\":\"a&b=c\"}";
    struct RequestCase {
        const char* url;
        const char* target;
    };
    const RequestCase cases[] = {
        {"http://127.0.0.1:PORT/api/quillop", "/api/quillop"},
        {"http://127.0.0.1:PORT/api/quillop?run=7&x=y#part", "/api/quillop?run=7&x=y"},
        {"http://127.0.0.1:PORT", "/"},
        {"http://player:secret@127.0.0.1:PORT/up", "/up"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.url);
        Delivery d = deliverAgainst({replyStep(200, "{\"id\":\"OK1\"}")}, c.url, body);
        EXPECT_TRUE(d.delivered);
        ASSERT_EQ(d.requests.size(), 1u);
        const std::string& r = d.requests[0];
        EXPECT_EQ(requestLine(r), std::string("POST ") + c.target + " HTTP/1.1");
        bool found = false;
        EXPECT_EQ(requestHeader(r, "Host", &found), "127.0.0.1:" + std::to_string(d.port));
        EXPECT_EQ(requestHeader(r, "User-Agent", &found), "Corvantis/1.0");
        EXPECT_EQ(requestHeader(r, "Content-Type", &found), "application/json");
        EXPECT_EQ(requestHeader(r, "Content-Length", &found), std::to_string(strlen(body)));
        EXPECT_EQ(requestBody(r), body);
        for (const char* absent : {"Accept", "Expect", "Referer", "Cookie", "Authorization",
                                   "Proxy-Authorization", "Transfer-Encoding"}) {
            requestHeader(r, absent, &found);
            EXPECT_FALSE(found) << absent << " in\n" << r;
        }
    }
}

TEST_F(Upload, ReportWithoutStorageSendsTheTwoBytes) {
    for (const char* text : {"{}", (const char*)nullptr}) {
        Delivery d = deliverAgainst({replyStep(200, "{\"id\":\"E0\"}")}, kUrl, text);
        EXPECT_TRUE(d.delivered);
        ASSERT_EQ(d.requests.size(), 1u);
        EXPECT_EQ(requestBody(d.requests[0]), "{}");
        bool found = false;
        EXPECT_EQ(requestHeader(d.requests[0], "Content-Length", &found), "2");
    }
}

// ---- attempts ------------------------------------------------------------------------

TEST_F(Upload, SecondAttemptFollowsAFailedFirst) {
    setUploadReceiveTimeout(1000);
    struct AttemptCase {
        const char* name;
        std::vector<ServerStep> script;
        bool delivered;
        std::string line;
        size_t requests;
    };
    const std::vector<AttemptCase> cases = {
        {"time-out, then 200", {hangStep(), replyStep(200, "{\"id\":\"LATE-OK\"}")}, true, deliveredLine("LATE-OK"), 2},
        {"two time-outs", {hangStep(), hangStep()}, false, failedLine("連線逾時"), 2},
        {"time-out, then refused", {hangStep(true)}, false, failedLine("連不上網站"), 1},
        {"closed, then 200", {closeStep(), replyStep(200, "{\"id\":\"AGAIN\"}")}, true, deliveredLine("AGAIN"), 2},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d = deliverAgainst(c.script, kUrl);
        EXPECT_EQ(d.delivered, c.delivered);
        EXPECT_EQ(d.said, kSending + c.line);
        ASSERT_EQ(d.requests.size(), c.requests);
        if (c.requests == 2) {
            EXPECT_EQ(d.requests[0], d.requests[1]) << "both attempts send the same request";
        }
    }
}

// ---- the phase time-outs, with the tests' short limits --------------------------------

TEST_F(Upload, SilentServerEndsEachAttemptAtTheReceiveLimit) {
    // Each attempt waits its receive limit for the reply and then some polling, not more;
    // the second starts when the first has given up.
    setUploadReceiveTimeout(1000);
    ScriptedHttpServer server;
    ASSERT_TRUE(startScriptedHttpServer(&server, {hangStep(), hangStep()}));
    std::u16string url = ascii16("http://127.0.0.1:" + std::to_string(server.port) + "/");
    char reply[1024];
    char16_t message[200] = {0};
    double start = steadyMs();
    int status = uploadReport(url.c_str(), "{}", reply, sizeof reply, message, 200);
    double elapsed = steadyMs() - start;
    stopScriptedHttpServer(&server);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::u16string(message), u"連線逾時");
    ASSERT_EQ(server.acceptedAtMs.size(), 2u);
    double between = server.acceptedAtMs[1] - server.acceptedAtMs[0];
    EXPECT_GE(between, 900.0);
    EXPECT_LE(between, 2500.0) << "an attempt ends within about its limit and a second";
    EXPECT_GE(elapsed, 1900.0);
    EXPECT_LE(elapsed, 5000.0);
}

TEST_F(Upload, SlowButLiveReplyIsReadWhole) {
    // Every byte, the head's too, comes well inside the receive limit, the whole reply
    // takes three times as long: it is delivered, not cut.
    setUploadReceiveTimeout(1000);
    ServerStep drip = rawStep("HTTP/1.1 200 OK\r\n\r\n{\"id\":\"D1\"}");
    drip.dripMs = 100;
    Delivery d = deliverAgainst({drip}, kUrl);
    EXPECT_TRUE(d.delivered);
    EXPECT_EQ(d.said, kSending + deliveredLine("D1"));
    EXPECT_EQ(d.requests.size(), 1u);
}

TEST_F(Upload, HeadThatNeverEndsIsAFailedReceive) {
    // A status line and then silence: no reply (status 0), so a second attempt follows.
    setUploadReceiveTimeout(1000);
    struct HeadCase {
        const char* name;
        std::vector<ServerStep> script;
        bool delivered;
        std::string line;
    };
    const std::vector<HeadCase> cases = {
        {"then 200", {stallStep("HTTP/1.1 200 OK\r\n"), replyStep(200, "{\"id\":\"NEXT\"}")}, true,
         deliveredLine("NEXT")},
        {"twice", {stallStep("HTTP/1.1 200 OK\r\nContent-"), stallStep("HTTP/1.1 200 OK\r\n")}, false,
         failedLine("連線逾時")},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d = deliverAgainst(c.script, kUrl);
#ifdef _WIN32
        // Wine's WinHTTP takes a head cut by its receive time-out as the reply (the status
        // line's 200, no second attempt), where Windows fails the receive.
        if (d.said == kSending + rejectedLine(200, "")) continue;
#endif
        EXPECT_EQ(d.delivered, c.delivered);
        EXPECT_EQ(d.said, kSending + c.line);
        EXPECT_EQ(d.requests.size(), 2u);
    }
}

TEST_F(Upload, DroppedConnectEndsAtTheConnectLimit) {
    // The server's backlog is full, so no SYN is answered: each attempt ends at its
    // connect limit as a time-out.
    setUploadConnectTimeout(1000);
    FullListener full;
    ASSERT_TRUE(startFullListener(&full));
    std::u16string url = ascii16("http://127.0.0.1:" + std::to_string(full.port) + "/");
    char reply[1024];
    char16_t message[200] = {0};
    double start = steadyMs();
    int status = uploadReport(url.c_str(), "{}", reply, sizeof reply, message, 200);
    double elapsed = steadyMs() - start;
    stopFullListener(&full);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::u16string(message), u"連線逾時");
    EXPECT_GE(elapsed, 1900.0);
    EXPECT_LE(elapsed, 5000.0) << "two attempts of about a second each";
}

TEST_F(Upload, TwoSilentClosesGiveTheStacksCode) {
    Delivery d = deliverAgainst({closeStep(), closeStep()}, kUrl);
    EXPECT_FALSE(d.delivered);
    EXPECT_EQ(d.requests.size(), 2u);
    const std::string head = kSending + "  ✘ 無法送出：上傳失敗（錯誤 ";
    const std::string tail = "）\r\n";
    ASSERT_GT(d.said.size(), head.size() + tail.size()) << d.said;
    EXPECT_EQ(d.said.substr(0, head.size()), head);
    EXPECT_EQ(d.said.substr(d.said.size() - tail.size()), tail);
    std::string code = d.said.substr(head.size(), d.said.size() - head.size() - tail.size());
#ifdef _WIN32
    EXPECT_EQ(code, "12152");  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
#else
    EXPECT_EQ(code, "52");     // CURLE_GOT_NOTHING
#endif
}

TEST_F(Upload, TlsToAPlainServerIsASecureFailure) {
    ServerStep garbage = rawStep("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    garbage.answerAtOnce = true;
    Delivery d = deliverAgainst({garbage, garbage}, "https://127.0.0.1:PORT/api/quillop");
    EXPECT_FALSE(d.delivered);
    EXPECT_EQ(d.connections, 2);
    const std::string secureLine =
        kSending + failedLine("安全連線失敗（Win7 請安裝 KB3140245 / KB2533623 啟用 TLS 1.2）");
#ifdef _WIN32
    // Wine's TLS layer calls a non-TLS answer a secure-channel error (12157), which is
    // not the secure-failure row and so is shown with its code.
    if (d.said != kSending + failedLine("上傳失敗（錯誤 12157）")) {
        EXPECT_EQ(d.said, secureLine);
    }
#else
    EXPECT_EQ(d.said, secureLine);
#endif
}

TEST_F(Upload, MalformedUrlMakesNoTraffic) {
    const char* const urls[] = {
        "", "127.0.0.1:PORT/api/quillop", "127.0.0.1", "localhost:PORT", "ftp://127.0.0.1:PORT/x",
        "file:///etc/hostname", "http://", "http:///api", "gopher://127.0.0.1:PORT/",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        Delivery d = deliverAgainst({replyStep(200, "{\"id\":\"NO\"}")}, url);
        EXPECT_FALSE(d.delivered);
        EXPECT_EQ(d.said, kSending + failedLine("上傳網址格式錯誤"));
        EXPECT_EQ(d.connections, 0);
    }
}

// ---- the URL cracker of the stack ----------------------------------------------------

TEST(HttpCrackUrl, SplitsHttpAndHttpsUrls) {
    struct CrackCase {
        const char16_t* url;
        bool ok;
        bool secure;
        int port;
        const char16_t* host;
        const char16_t* target;
    };
    const std::u16string longPath = u"http://example.test/" + std::u16string(1100, u'p');
    const std::u16string longHost = u"http://" + std::u16string(300, u'h') + u".test/";
    const CrackCase cases[] = {
        {u"https://game.velmora.example/api/quillop", true, true, 443, u"game.velmora.example", u"/api/quillop"},
        {u"http://game.velmora.example/api/quillop", true, false, 80, u"game.velmora.example", u"/api/quillop"},
        {u"https://example.test:8443/a/b?c=d&e=f#frag", true, true, 8443, u"example.test", u"/a/b?c=d&e=f"},
        {u"https://example.test/p#frag", true, true, 443, u"example.test", u"/p"},
        {u"http://example.test", true, false, 80, u"example.test", u"/"},
        {u"http://127.0.0.1:8080/x", true, false, 8080, u"127.0.0.1", u"/x"},
        {u"http://user:pw@example.test/x", true, false, 80, u"example.test", u"/x"},
        {u"", false, false, 0, u"", u""},
        {u"example.test", false, false, 0, u"", u""},
        {u"example.test/api/quillop", false, false, 0, u"", u""},
        {u"ftp://example.test/", false, false, 0, u"", u""},
        {u"mailto:someone@example.test", false, false, 0, u"", u""},
        {longPath.c_str(), false, false, 0, u"", u""},
        {longHost.c_str(), false, false, 0, u"", u""},
    };
    for (const CrackCase& c : cases) {
        std::u16string url = c.url;
        SCOPED_TRACE(std::string(url.begin(), url.end()).substr(0, 60));
        HttpUrl parts;
        bool ok = httpCrackUrl(c.url, &parts);
        EXPECT_EQ(ok && parts.host[0] != 0, c.ok);
        if (!c.ok || !ok) continue;
        EXPECT_EQ(parts.secure, c.secure);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(std::u16string(parts.host), std::u16string(c.host));
        EXPECT_EQ(std::u16string(parts.target), std::u16string(c.target));
    }
}

}  // namespace
