#include "desk/desk.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "intake/receipts.h"
#include "util/tokens.h"
#include "intake/validation.h"
#include "desk/assets.h"
#include "desk/desk_pages.h"
#include "desk/passwords.h"
#include "desk/text.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/crypto.h"
#include "util/query.h"

namespace receiver {
namespace {

// Over HTTPS the cookies carry the __Host- prefix (Secure, Path=/, no Domain: no other host
// or plain-HTTP page can set or shadow them); over plain HTTP they cannot, and keep their paths.
constexpr const char* kSessionCookie = "cvdesk";
constexpr const char* kLoginCookie = "cvdesk_login";   // the sign-in form's CSRF token, before a session
constexpr const char* kHostPrefix = "__Host-";
constexpr std::size_t kMaxReturnBytes = 2048;         // the page to return to after sign-in
constexpr std::size_t kMaxFieldBytes = 512;           // a filter field or a sign-in field

// Scripts only from the receiver itself, none inline; no framing; forms only to itself.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

const std::map<std::string, std::string>& staticTypes() {
    static const std::map<std::string, std::string> types = {
        {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}};
    return types;
}

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        auto end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? std::string() : part.substr(first);
        const auto eq = part.find('=');
        if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size())
            return part.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

// The fields of a form or a query; false on a malformed escape (then none).
bool decodeFields(const std::string& encoded, std::map<std::string, std::string>& out) {
    std::vector<QueryParam> params;
    if (!decodeQuery(encoded, params)) return false;
    for (auto& p : params)
        if (!out.count(p.key)) out[p.key] = std::move(p.value);
    return true;
}

// A posted form's fields, each cut to kMaxFieldBytes.
std::map<std::string, std::string> fields(const std::string& encoded) {
    std::map<std::string, std::string> out;
    if (!decodeFields(encoded, out)) out.clear();
    for (auto& [key, value] : out) value.resize(std::min(value.size(), kMaxFieldBytes));
    return out;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string cookieName(const char* name, bool https) { return (https ? kHostPrefix : "") + std::string(name); }

std::string cookie(const char* name, const std::string& value, const std::string& path, int maxAgeSec, bool https) {
    std::string c = cookieName(name, https) + "=" + value + "; Path=" + (https ? std::string("/") : path) +
                    "; HttpOnly; SameSite=Strict";
    if (maxAgeSec >= 0) c += "; Max-Age=" + std::to_string(maxAgeSec);
    if (https) c += "; Secure";
    return c;
}

// A page of the desk to return to after sign-in: a path under /desk/ (with its query), never
// another host ("//host", "/\\host"), never the sign-in itself; empty when it is none.
std::string returnPath(const std::string& asked) {
    if (asked.size() > kMaxReturnBytes || asked.rfind("/desk/", 0) != 0 || asked.rfind("/desk/login", 0) == 0 ||
        asked.find("//") != std::string::npos)
        return {};
    for (unsigned char c : asked)
        if (c <= 0x20 || c >= 0x7F || c == '\\') return {};
    return asked;
}

std::string percentEncoded(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

DeskResponse redirect(const std::string& to) {
    DeskResponse r;
    r.status = 303;
    r.headers.emplace_back("Location", to);
    r.body.clear();
    return r;
}

}  // namespace

bool isDeskPath(std::string_view path) {
    return path == "/" || path == "/desk" || path.rfind("/desk/", 0) == 0;
}

struct Desk::Impl {
    const Config& config;
    AccountStore& accounts;
    DeskQueries& queries;
    ReportStore& reports;   // a report's page: the report by its receipt
    LoginGuard guard;
    // Checked against when the name is unknown, so both take as long. Made at the first
    // such sign-in, not at start-up: hashing takes the hash's whole memory cost (64 MB)
    // for a moment, which would otherwise stand as the serving process's peak.
    std::once_flag dummyOnce;
    std::string dummyHash;
    std::atomic<int> exportsRunning{0};
    std::atomic<bool> stopping{false};
    boost::asio::thread_pool exportPool;   // last: joined before the rest is destroyed

    Impl(const Config& c, Store& s)
        : config(c), accounts(s), queries(s), reports(s), guard(c), exportPool(static_cast<std::size_t>(std::max(1, c.deskExportsAtOnce))) {}

    const std::string& dummy() {
        std::call_once(dummyOnce, [this] {
            dummyHash = hashPassword(newSecret(), config.deskPwhashOps, config.deskPwhashMemBytes);
        });
        return dummyHash;
    }

    DeskResponse html(int status, const Chrome& chrome, const std::string& content) {
        DeskResponse r;
        r.status = status;
        r.body = renderPage(chrome, content);
        return r;
    }

    DeskResponse message(int status, const std::optional<DeskSession>& s, const std::string& title,
                         const std::string& text) {
        PageData d;
        d.set("title", title);
        d.set("text", text);
        return html(status, chrome(s, title, ""), renderTemplate("message.mustache", d));
    }

    Chrome chrome(const std::optional<DeskSession>& s, const std::string& title, const std::string& nav) {
        Chrome c;
        c.title = title;
        c.nav = nav;
        if (s) {
            c.user = s->user;
            c.csrf = s->csrf;
        }
        return c;
    }

    DeskResponse loginPage(int status, const DeskRequest& req, const std::string& problem, const std::string& next) {
        std::string token = cookieValue(req.cookie, cookieName(kLoginCookie, req.https));
        const bool fresh = token.size() != 43;
        if (fresh) token = newSecret();
        PageData d;
        d.set("csrf", token);
        if (!returnPath(next).empty()) d.set("next", returnPath(next));
        if (!problem.empty()) d.set("problem", problem);
        DeskResponse r = html(status, chrome(std::nullopt, "登入", ""), renderTemplate("login.mustache", d));
        if (fresh) r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, token, "/desk/login", -1, req.https));
        return r;
    }

    DeskResponse signIn(const DeskRequest& req) {
        std::map<std::string, std::string> f;
        if (!decodeFields(req.body, f)) f.clear();
        const std::string next = returnPath(get(f, "next"));
        for (auto& [key, value] : f) value.resize(std::min(value.size(), kMaxFieldBytes));
        const std::string token = cookieValue(req.cookie, cookieName(kLoginCookie, req.https));
        if (!sameSecret(token, get(f, "csrf"))) {
            logEvent("desk sign-in refused: no valid form token from %s", req.sender.c_str());
            return message(403, std::nullopt, "無法登入", "這個登入表單已失效，請重新開啟登入頁再試一次。");
        }
        const std::int64_t now = nowMs();
        const std::string name = get(f, "name"), password = get(f, "password");
        // Inside a wait nothing is checked, the right password neither: else the wait would
        // not slow guessing. Once it has passed, the right password signs in.
        if (const std::int64_t wait = guard.waitMs(req.sender, name, now); wait > 0) {
            logEvent("desk sign-in slowed down from %s", req.sender.c_str());
            DeskResponse r = loginPage(429, req, "密碼錯太多次了，請等 " + std::to_string((wait + 999) / 1000) +
                                                     " 秒後再試。", next);
            r.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
            return r;
        }
        const auto hash = name.empty() ? std::nullopt : accounts.userPasswordHash(name);
        bool ok = false;
        if (hash) {
            ok = passwordMatches(*hash, password);
        } else {
            passwordMatches(dummy(), password);
        }
        if (!ok) {
            guard.failed(req.sender, name, now);
            logEvent("desk sign-in failed from %s", req.sender.c_str());
            return loginPage(401, req, "帳號或密碼不對。", next);
        }
        guard.succeeded(req.sender, name, now);
        const std::string secret = newSecret();
        DeskSession s{sha256Hex(secret), name, newSecret(), now, now + config.deskSessionSec * 1000LL};
        accounts.addSession(s);
        logEvent("desk sign-in from %s", req.sender.c_str());
        DeskResponse r = redirect(next.empty() ? "/desk/" : next);
        r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, secret, "/desk", config.deskSessionSec, req.https));
        r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, "", "/desk/login", 0, req.https));
        return r;
    }

    DeskResponse staticFile(const std::string& name) {
        const Asset* a = name.find('.') == std::string::npos ? nullptr : findAsset(name);
        auto type = a ? staticTypes().find(name.substr(name.rfind('.'))) : staticTypes().end();
        if (!a || type == staticTypes().end()) {
            DeskResponse r;
            r.status = 404;
            r.contentType = "text/plain; charset=utf-8";
            r.body = "找不到這個檔案。\n";
            return r;
        }
        DeskResponse r;
        r.contentType = type->second;
        r.body = std::string(a->data);
        r.headers.emplace_back("Cache-Control", "public, max-age=" + std::to_string(config.deskStaticMaxAgeSec) +
                                                    ", immutable");
        return r;
    }

    DeskResponse route(const DeskRequest& req) {
        const std::string& path = req.path;
        const bool post = req.method == "POST";
        if (req.method != "GET" && req.method != "HEAD" && !post) {
            DeskResponse r = message(405, std::nullopt, "不支援", "這個網址只能開啟或送出表單。");
            r.headers.emplace_back("Allow", "GET, HEAD, POST");
            return r;
        }
        if (path.rfind("/desk/static/", 0) == 0 && !post) return staticFile(path.substr(13));
        if (path == "/desk/login") {
            if (post) return signIn(req);
            std::map<std::string, std::string> q;
            const auto at = req.target.find('?');
            if (at != std::string::npos && !decodeFields(req.target.substr(at + 1), q)) q.clear();
            return loginPage(200, req, "", get(q, "next"));
        }
        if ((path == "/" || path == "/desk") && !post) return redirect("/desk/");

        // Everything else needs a signed-in administrator; without one nothing is looked up.
        const std::string secret = cookieValue(req.cookie, cookieName(kSessionCookie, req.https));
        std::optional<DeskSession> session;
        if (!secret.empty() && secret.size() <= 64) session = accounts.findSession(sha256Hex(secret), nowMs());
        if (!session) {   // a page asked for comes back after the sign-in
            const std::string back = post || req.target == "/desk/" ? std::string() : returnPath(req.target);
            return redirect(back.empty() ? "/desk/login" : "/desk/login?next=" + percentEncoded(back));
        }

        if (post) {
            const auto f = fields(req.body);
            if (!sameSecret(session->csrf, get(f, "csrf"))) {
                logEvent("desk form refused: no valid form token from %s", req.sender.c_str());
                return message(403, session, "無法完成", "這個表單已失效，請重新整理頁面再試一次。");
            }
            if (path == "/desk/logout") {
                accounts.endSession(session->idHash);
                logEvent("desk sign-out from %s", req.sender.c_str());
                DeskResponse r = redirect("/desk/login");
                r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, "", "/desk", 0, req.https));
                return r;
            }
            return message(404, session, "找不到", "沒有這個頁面。");
        }

        const auto q = req.target.find('?');
        std::map<std::string, std::string> query;
        if (!decodeFields(q == std::string::npos ? std::string() : req.target.substr(q + 1), query))
            return message(400, session, "網址看不懂",
                           "網址裡的參數有不完整的 % 編碼（% 後面要接兩個十六進位數字）。請從頁面上的表單重新篩選。");
        if (path == "/desk/") return searchPage(session, 200, "", "");
        if (path == "/desk/find") return find(session, get(query, "receipt"));
        if (path.rfind("/desk/report/", 0) == 0) return report(session, path.substr(13));
        if (path == "/desk/list") return list(session, query);
        if (path == "/desk/overview") return overview(session, query);
        if (path == "/desk/export.csv" || path == "/desk/export.jsonl")
            return exportList(session, query, path.back() == 'v');
        return message(404, session, "找不到", "沒有這個頁面。");
    }

    DeskResponse searchPage(const std::optional<DeskSession>& s, int status, const std::string& typed,
                            const std::string& problem) {
        PageData d;
        d.set("typed", typed);
        if (!problem.empty()) d.set("problem", problem);
        return html(status, chrome(s, "查回條", "search"), renderTemplate("search.mustache", d));
    }

    DeskResponse find(const std::optional<DeskSession>& s, const std::string& typed) {
        const std::string receipt = receiptIn(typed);
        if (receipt.empty())
            return searchPage(s, 404, typed, "這不是回條編號的樣子：回條編號像 VO-7K3QZ-M1X9D。");
        if (!reports.get(receipt)) return searchPage(s, 404, typed, "找不到回條編號 " + receipt + " 的回報。");
        return redirect("/desk/report/" + receipt);
    }

    DeskResponse report(const std::optional<DeskSession>& s, std::string rest) {
        bool download = false;
        if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/json") == 0) {
            download = true;
            rest.resize(rest.size() - 5);
        }
        const std::string receipt = normalizeReceipt(rest);
        auto found = receipt.empty() ? std::nullopt : reports.get(receipt);
        if (!found) return searchPage(s, 404, "", "找不到這個回條編號的回報。");
        if (receipt != rest) return redirect("/desk/report/" + receipt + (download ? "/json" : ""));
        if (download) {
            DeskResponse r;
            r.contentType = "application/json; charset=utf-8";
            r.body = found->body;
            r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + receipt + ".json\"");
            return r;
        }
        Validation v = validateReport(found->body);
        PageData d = reportPage(*found, v.report, config);
        return html(200, chrome(s, "回報 " + receipt, "search"), renderTemplate("report.mustache", d));
    }

    // The form's filter and the store's query from the same parameters; false when one is malformed.
    bool filterFrom(const std::map<std::string, std::string>& q, DeskFilter& f, DeskQuery& dq, std::string& problem) {
        f.from = get(q, "from");
        f.to = get(q, "to");
        f.name = get(q, "name");
        f.note = get(q, "note");
        f.host = get(q, "host");
        f.os = get(q, "os");
        f.loss = !get(q, "loss").empty();
        f.fail = !get(q, "fail").empty();
        f.after = get(q, "after");
        const std::pair<const char*, const std::string*> texts[] = {
            {"暱稱", &f.name}, {"備註", &f.note}, {"目標主機", &f.host}, {"Windows", &f.os}};
        for (const auto& [label, value] : texts) {
            if (value->size() > kMaxFieldBytes)
                problem = std::string(label) + "的篩選文字太長了（最多 " + std::to_string(kMaxFieldBytes) + " 位元組）。";
            else if (!filterTextOk(*value))
                problem = std::string(label) + "的篩選文字裡有控制字元或不是 UTF-8 的位元組，請重新輸入。";
        }
        if (!f.from.empty()) {
            dq.fromMs = parseFormTime(f.from, config.deskUtcOffsetMin);
            if (!dq.fromMs) problem = "開始時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
        }
        if (!f.to.empty()) {
            dq.toMs = parseFormTime(f.to, config.deskUtcOffsetMin);
            if (!dq.toMs) problem = "結束時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
        }
        dq.name = f.name;
        dq.note = f.note;
        dq.host = f.host;
        dq.os = f.os;
        dq.onlyLoss = f.loss;
        dq.onlyFailures = f.fail;
        if (!f.after.empty()) {
            std::int64_t ms = 0, id = 0;
            if (!parseCursor(f.after, ms, id)) {
                problem = "頁碼（after）看不懂：要是兩個數字，中間一個點。請從第一頁重新開始。";
            } else {
                dq.beforeMs = ms;
                dq.beforeId = id;
            }
        }
        return problem.empty();
    }

    DeskResponse list(const std::optional<DeskSession>& s, const std::map<std::string, std::string>& q) {
        DeskFilter f;
        DeskQuery dq;
        std::string problem;
        std::vector<DeskRow> rows;
        bool more = false;
        if (filterFrom(q, f, dq, problem)) {
            dq.limit = config.deskPageSize + 1;
            rows = queries.deskList(dq);
            more = rows.size() > static_cast<std::size_t>(config.deskPageSize);
            if (more) rows.resize(static_cast<std::size_t>(config.deskPageSize));
        }
        PageData d = listPage(f, rows, more, config);
        if (!problem.empty()) d.set("problem", problem);
        return html(problem.empty() ? 200 : 400, chrome(s, "最近的回報", "list"), renderTemplate("list.mustache", d));
    }

    DeskResponse exportList(const std::optional<DeskSession>& s, const std::map<std::string, std::string>& q,
                            bool csv) {
        DeskFilter f;
        DeskQuery dq;
        std::string problem;
        if (!filterFrom(q, f, dq, problem)) {
            DeskResponse r;
            r.status = 400;
            r.contentType = "text/plain; charset=utf-8";
            r.body = problem + "\n";
            return r;
        }
        if (exportsRunning.fetch_add(1) >= config.deskExportsAtOnce) {
            exportsRunning--;
            logEvent("desk export refused: %d in progress", config.deskExportsAtOnce);
            DeskResponse r = message(503, s, "匯出忙碌中",
                                     "現在已經有 " + std::to_string(config.deskExportsAtOnce) +
                                         " 個匯出正在進行，請等其中一個完成後再匯出。");
            r.headers.emplace_back("Retry-After", "10");
            return r;
        }
        dq.withBody = !csv;
        DeskResponse r;
        r.contentType = csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
        r.body = csv ? "\xEF\xBB\xBF" + csvHeader() : std::string();
        r.stream = std::make_shared<ExportStream>(*this, dq, csv);
        const std::string file = std::string("corvantis-reports.") + (csv ? "csv" : "jsonl");
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
        return r;
    }

    // One export: a page of rows at a time, in the list's order, up to deskExportMaxRows; when
    // rows are left at the cap, a last line says so. Holds one of deskExportsAtOnce.
    class ExportStream : public DeskStream, public std::enable_shared_from_this<ExportStream> {
    public:
        ExportStream(Impl& impl, DeskQuery query, bool csv)
            : impl_(impl), query_(std::move(query)), csv_(csv), left_(impl.config.deskExportMaxRows) {}
        ~ExportStream() override { impl_.exportsRunning--; }

        void pull(std::function<void(std::string piece, bool more)> got) override {
            boost::asio::post(impl_.exportPool, [self = shared_from_this(), got = std::move(got)] {
                std::string piece;
                const bool more = self->next(piece);
                got(std::move(piece), more);
            });
        }
        bool failed() const override { return failed_; }

    private:
        Impl& impl_;
        DeskQuery query_;
        bool csv_;
        int left_;
        std::int64_t written_ = 0;
        bool failed_ = false;

        bool next(std::string& piece) {
            if (impl_.stopping) return false;
            try {
                if (left_ <= 0) {   // at the cap: is anything left?
                    query_.limit = 1;
                    query_.withBody = false;
                    if (!impl_.queries.deskList(query_).empty()) piece = capLine();
                    return false;
                }
                query_.limit = std::min(std::max(1, impl_.config.deskExportPageRows), left_);
                const auto rows = impl_.queries.deskList(query_);
                for (const DeskRow& row : rows) piece += csv_ ? csvRow(row) : jsonLine(row, row.body);
                left_ -= static_cast<int>(rows.size());
                written_ += static_cast<std::int64_t>(rows.size());
                if (static_cast<int>(rows.size()) < query_.limit) return false;
                query_.beforeMs = rows.back().receivedMs;
                query_.beforeId = rows.back().id;
                return true;
            } catch (const std::exception& e) {
                logEvent("desk export failed after %lld rows: %s", static_cast<long long>(written_), e.what());
                failed_ = true;
                piece += csv_ ? "\"# 匯出中斷：資料庫沒有回應，這個檔案不完整。\"\r\n"
                              : "{\"incomplete\":\"匯出中斷：資料庫沒有回應，這個檔案不完整。\"}\n";
                return false;
            }
        }

        std::string capLine() const {
            const std::string text = "匯出到上限 " + std::to_string(impl_.config.deskExportMaxRows) +
                                     " 份就停了：還有更早的回報沒有匯出，請縮小時間範圍再匯出。";
            if (csv_) return "\"# " + text + "\"\r\n";
            return nlohmann::json({{"stopped", text}, {"rows", written_}}).dump() + "\n";
        }
    };

    DeskResponse overview(const std::optional<DeskSession>& s, const std::map<std::string, std::string>& q) {
        std::string from = get(q, "from"), to = get(q, "to");
        const std::int64_t now = nowMs();
        std::optional<std::int64_t> toMs = to.empty() ? std::optional<std::int64_t>(now)
                                                      : parseFormTime(to, config.deskUtcOffsetMin);
        std::optional<std::int64_t> fromMs;
        if (toMs)
            fromMs = from.empty() ? std::optional<std::int64_t>(*toMs - config.deskOverviewDefaultHours * 3600000LL)
                                  : parseFormTime(from, config.deskUtcOffsetMin);
        std::string problem;
        if (!toMs || !fromMs)
            problem = "時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
        else if (*fromMs >= *toMs)
            problem = "開始時間要早於結束時間。";
        else if (*toMs - *fromMs > config.deskOverviewMaxDays * 86400000LL)
            problem = "一次最多看 " + std::to_string(config.deskOverviewMaxDays) + " 天。";
        DeskOverview o;
        if (problem.empty()) o = queries.deskOverview(*fromMs, *toMs);
        if (from.empty() && fromMs) from = formTime(*fromMs, config.deskUtcOffsetMin);
        if (to.empty() && toMs) to = formTime(*toMs, config.deskUtcOffsetMin);
        PageData d = overviewPage(from, to, fromMs.value_or(0), toMs.value_or(0), o, config);
        if (!problem.empty()) d.set("problem", problem);
        Chrome c = chrome(s, "總覽", "overview");
        c.charts = problem.empty();
        return html(problem.empty() ? 200 : 400, c, renderTemplate("overview.mustache", d));
    }
};

Desk::Desk(const Config& config, Store& store) : impl_(std::make_unique<Impl>(config, store)) {}
Desk::~Desk() { stop(); }

void Desk::stop() {
    if (impl_->stopping.exchange(true)) return;
    impl_->exportPool.join();
}

DeskResponse Desk::handle(const DeskRequest& request) {
    DeskResponse r;
    try {
        r = impl_->route(request);
    } catch (const StoreUnavailable&) {
        r = impl_->message(503, std::nullopt, "暫時無法使用", "資料庫現在沒有回應，請稍後再試。");
        r.headers.emplace_back("Retry-After", "5");
    } catch (const std::exception& e) {
        logEvent("desk page failed: %s", e.what());
        r = impl_->message(500, std::nullopt, "發生錯誤", "這一頁出了問題，請稍後再試。");
    }
    r.headers.emplace_back("Content-Security-Policy", kPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    bool cached = false;
    for (const auto& h : r.headers) cached = cached || h.first == "Cache-Control";
    if (!cached) r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

}  // namespace receiver
