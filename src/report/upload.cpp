#include "report/upload.h"

#include <stdarg.h>
#include <string.h>

#include "common/text.h"
#include "console/console.h"
#include "platform/http.h"

namespace {

// Name resolution, connect, send, receive.
HttpTimeouts uploadTimeouts = {10000, 10000, 15000, 15000};

const int kAttempts = 2;
const int kReplyBytes = 1024;
const int kMessageUnits = 200;
const int kReceiptBytes = 32;
const int kErrorBytes = 200;

const char16_t kSecureFailureText[] = u"安全連線失敗（Win7 請安裝 KB3140245 / KB2533623 啟用 TLS 1.2）";

// Every message replaces what the area held, cut to fit.
void writeMessage(char16_t* message, int capacity, const char16_t* format, ...) {
    if (capacity <= 0) return;
    va_list args;
    va_start(args, format);
    formatText16V(message, (size_t)capacity, format, args);
    va_end(args);
}

// The reason of a failed send or receive. A secure-channel failure on the first attempt
// of a secure upload writes nothing: the second attempt tells.
void writeSendFailure(char16_t* message, int capacity, HttpOutcome outcome, uint32_t code,
                      bool secure, int attempt) {
    switch (outcome) {
    case httpSecureFailure:
        if (secure && attempt == 0) return;
        writeMessage(message, capacity, u"%s", kSecureFailureText);
        return;
    case httpTimedOut: writeMessage(message, capacity, u"連線逾時"); return;
    case httpNameNotResolved: writeMessage(message, capacity, u"找不到網站主機"); return;
    case httpCannotConnect: writeMessage(message, capacity, u"連不上網站"); return;
    default: writeMessage(message, capacity, u"上傳失敗（錯誤 %lu）", (unsigned long)code); return;
    }
}

}  // namespace

void setUploadReceiveTimeout(uint32_t ms) { uploadTimeouts.receiveMs = ms; }
void setUploadConnectTimeout(uint32_t ms) { uploadTimeouts.connectMs = ms; }

int uploadReport(const char16_t* url, const char* body, char* reply, int replySize,
                 char16_t* message, int messageCapacity) {
    if (replySize <= 0) return 0;
    reply[0] = 0;

    HttpUrl parts;
    if (!httpCrackUrl(url, &parts) || parts.host[0] == 0) {
        writeMessage(message, messageCapacity, u"上傳網址格式錯誤");
        return 0;
    }

    uint32_t code = 0;
    HttpSession* session = httpOpenSession(&uploadTimeouts, &code);
    if (session == nullptr) {
        writeMessage(message, messageCapacity, u"WinHttpOpen 失敗 %lu", (unsigned long)code);
        return 0;
    }
    if (!httpConnect(session, &parts, &code)) {
        writeMessage(message, messageCapacity, u"WinHttpConnect 失敗 %lu", (unsigned long)code);
        httpCloseSession(session);
        return 0;
    }

    uint32_t length = (uint32_t)strlen(body);
    int status = 0;
    for (int attempt = 0; status == 0 && attempt < kAttempts; attempt++) {
        if (!httpOpenRequest(session, reply, (uint32_t)(replySize - 1), &code)) {
            writeMessage(message, messageCapacity, u"WinHttpOpenRequest 失敗 %lu", (unsigned long)code);
            break;
        }
        HttpOutcome outcome = httpSendRequest(session, body, length, &code);
        if (outcome == httpReplied) {
            // A reply whose status cannot be read leaves status 0: its body is still
            // read, and a second attempt follows if this was the first.
            status = httpReplyStatus(session);
            uint32_t received = httpReadReply(session);
            reply[received] = 0;
        } else {
            writeSendFailure(message, messageCapacity, outcome, code, parts.secure, attempt);
        }
        httpCloseRequest(session);
    }
    httpCloseSession(session);
    return status;
}

bool findReplyField(const char* reply, const char* name, char* out, int outSize) {
    if (outSize <= 0) return false;
    char pattern[32];
    formatText8(pattern, sizeof pattern, "\"%s\":\"", name);
    const char* found = strstr(reply, pattern);
    if (found == nullptr) return false;
    const char* value = found + strlen(pattern);
    // A value counts only when its closing quote was read: a reply cut inside the value
    // (a short read, or the end of the reply area) would give a receipt that does not
    // exist. A closed value longer than the output is cut to fit.
    const char* close = strchr(value, '"');
    if (close == nullptr) return false;
    int n = 0;
    while (n < outSize - 1 && value + n < close) {
        out[n] = value[n];
        n++;
    }
    out[n] = 0;
    return true;
}

bool deliverReport(const char16_t* uploadUrl, const char* reportText) {
    say(u"正在傳送結果給管理員…\n");

    char16_t message[kMessageUnits];
    memset(message, 0, sizeof message);
    const char* body = reportText != nullptr ? reportText : "{}";
    char reply[kReplyBytes];
    int status = uploadReport(uploadUrl, body, reply, kReplyBytes, message, kMessageUnits);

    char receipt[kReceiptBytes];
    bool delivered = status == 200 && findReplyField(reply, "id", receipt, kReceiptBytes);
    if (delivered) {
        char16_t receiptText[kReceiptBytes];
        utf8ToUtf16(receipt, receiptText, kReceiptBytes);
        makePrintable16(receiptText);  // the server's own text
        say(u"  ✔ 已送出，回條編號：%s（回報問題時附上這個編號）\n", receiptText);
    } else if (status != 0) {
        char16_t errorText[kErrorBytes];
        memset(errorText, 0, sizeof errorText);
        char error[kErrorBytes];
        if (findReplyField(reply, "error", error, kErrorBytes)) {
            utf8ToUtf16(error, errorText, kErrorBytes);
            makePrintable16(errorText);
        }
        say(u"  ✘ 伺服器拒收（HTTP %d）%s\n", status, errorText);
    } else {
        say(u"  ✘ 無法送出：%s\n", message);
    }
    return delivered;
}
