// The desk's front: which path goes where, the sign-in in front of every page, and the
// headers every reply carries.
#include "desk/desk.h"

#include <mutex>

#include "desk/alerts_page.h"
#include "desk/charts_page.h"
#include "desk/exports.h"
#include "desk/incidents_page.h"
#include "desk/list_filters.h"
#include "desk/networks_page.h"
#include "desk/replies.h"
#include "desk/request_fields.h"
#include "desk/sign_in.h"
#include "desk/static_files.h"
#include "desk/views.h"
#include "util/log.h"

namespace receiver {
namespace {

// Scripts only from the receiver itself, none inline; no framing; forms only to itself.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace

bool isDeskPath(std::string_view path) {
    // The slash at the end of the prefix matters: "/desk/list" matches, "/desktop" does not.
    return path == "/" || path == "/desk" || path.rfind("/desk/", 0) == 0;
}

struct Desk::Impl {
    const Config& config;
    SignIn signIn;
    Views views;
    // The alerts page's outbox, opened when first shown; one reader at a time uses it.
    std::mutex alertsMu;
    // Null until the alerts page is first asked for; both the test and the opening happen under
    // alertsMu.
    std::unique_ptr<AlertOutbox> alerts;
    NetworksPage networks;
    ChartsView charts;
    // The incidents' store, opened when first needed; one reader at a time uses it.
    std::mutex incidentsMu;
    std::unique_ptr<IncidentStore> incidentStore;
    IncidentsView incidents;
    Exports exports;   // last: its threads end before the rest is destroyed

    Impl(const Config& c, Store& s, const Locator* l, Board* b)
        : config(c), signIn(c, s), views(c, s, s, l, b), networks(c, s), charts(c, s, s), incidents(c, s), exports(c, s) {}

    // Under incidentsMu.
    IncidentStore& incidentsStore() {
        // If opening throws, the pointer stays null and the next request that needs the store
        // tries again.
        if (!incidentStore) incidentStore = openIncidentStore(config.dataDir, config.database, config.store);
        return *incidentStore;
    }

    // The banner of open incidents above the board; a store that does not answer says so there.
    std::string banner() {
        std::vector<Incident> open;
        try {
            // The lock covers only the reading; the incidents are in a local list by the time the
            // template is rendered.
            std::lock_guard<std::mutex> lock(incidentsMu);
            open = incidentsStore().open();
        } catch (const StoreUnavailable&) {
            PageData d;
            d.set("unavailable", true);
            return renderTemplate("incident_banner.mustache", d);
        }
        if (open.empty()) return "";
        return renderTemplate("incident_banner.mustache", incidentBanner(open, config));
    }

    // The pages open to all: styles and scripts, the sign-in, and the way to the desk's start.
    std::optional<DeskResponse> open(const DeskRequest& req) {
        const std::string& path = req.path;
        const bool post = req.method == "POST";
        // The prefix is 13 characters long, so "/desk/static/desk.css" asks for "desk.css".
        if (path.rfind("/desk/static/", 0) == 0 && !post) return staticFile(path.substr(13), config.deskStaticMaxAgeSec);
        if (path == "/desk/login") {
            if (post) return signIn.signIn(req);
            Fields q;
            const auto at = req.target.find('?');
            // A query that can't be decoded is dropped here, where route answers 400: all it could
            // carry is where to go after the sign-in.
            if (at != std::string::npos && !decodeFields(req.target.substr(at + 1), q)) q.clear();
            return signIn.loginPage(200, req, "", valueOf(q, "next"));
        }
        if ((path == "/" || path == "/desk") && !post) return redirect("/desk/");
        // No value tells route that the path needs a session.
        return std::nullopt;
    }

    // The forms a signed-in administrator posts: only the sign-out.
    DeskResponse posted(const DeskSession& session, const DeskRequest& req) {
        // Checked before any path is looked at, so no form below takes effect without passing it.
        if (!signIn.formAllowed(session, req))
            return message(403, session, "無法完成", "這個表單已失效，請重新整理頁面再試一次。");
        if (req.path == "/desk/logout") return signIn.signOut(session, req);
        const std::string prefix = "/desk/incidents/", suffix = "/notes";
        // The length test demands at least one character between prefix and suffix. For
        // "/desk/incidents/42/notes", 24 characters, the prefix takes 16 and the suffix 6, which
        // leaves "42" as the id.
        if (req.path.rfind(prefix, 0) == 0 && req.path.size() > prefix.size() + suffix.size() &&
            req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // Held until the reply is built, because addNote works on the shared store itself.
            std::lock_guard<std::mutex> lock(incidentsMu);
            return incidents.addNote(session, incidentsStore(),
                                     req.path.substr(prefix.size(), req.path.size() - prefix.size() - suffix.size()),
                                     fields(req.body));
        }
        if (req.path == "/desk/maintenance") {
            std::lock_guard<std::mutex> lock(incidentsMu);
            return incidents.addMaintenance(session, incidentsStore(), fields(req.body));
        }
        return message(404, session, "找不到", "沒有這個頁面。");
    }

    DeskResponse exportList(const std::optional<DeskSession>& s, const Fields& q, bool csv) {
        DeskFilter f;
        DeskQuery dq;
        std::string problem;
        // A filter that can't be read is answered with its reason as plain text, and no export is
        // started.
        if (!filterFrom(q, config, f, dq, problem)) return plainText(400, problem + "\n");
        return exports.start(s, std::move(dq), csv);
    }

    // The order is the rule here: method, open paths, session, forms, then the query and the
    // pages. A new page placed below the session check is behind the sign-in without further work.
    DeskResponse route(const DeskRequest& req) {
        const std::string& path = req.path;
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
            DeskResponse r = message(405, std::nullopt, "不支援", "這個網址只能開啟或送出表單。");
            r.headers.emplace_back("Allow", "GET, HEAD, POST");
            return r;
        }
        // Must come before the session check, or the sign-in page would itself ask for a sign-in.
        if (auto r = open(req)) return std::move(*r);

        // Everything else needs a signed-in administrator; without one nothing is looked up.
        const std::optional<DeskSession> session = signIn.session(req);
        if (!session) return signIn.toSignIn(req);   // a page asked for comes back after the sign-in
        // Every POST ends here, so the pages below are reached by GET and HEAD only.
        if (req.method == "POST") return posted(*session, req);

        const auto q = req.target.find('?');
        Fields query;
        // A target without "?" is decoded as an empty string; a broken % code is refused instead
        // of showing a list with part of its filter lost.
        if (!decodeFields(q == std::string::npos ? std::string() : req.target.substr(q + 1), query))
            return message(400, session, "網址看不懂",
                           "網址裡的參數有不完整的 % 編碼（% 後面要接兩個十六進位數字）。請從頁面上的表單重新篩選。");
        // The banner is finished, and its lock released, before home starts.
        if (path == "/desk/") return views.home(session, banner());
        if (path == "/desk/find") return views.find(session, valueOf(query, "receipt"));
        if (path.rfind("/desk/report/", 0) == 0) return views.report(session, path.substr(13));
        if (path == "/desk/list") return views.list(session, query);
        if (path == "/desk/overview") return views.overview(session, query);
        if (path == "/desk/alerts") {
            // Held while the page is made as well, since alertsPage reads the shared outbox.
            std::lock_guard<std::mutex> lock(alertsMu);
            if (!alerts) alerts = openAlertOutbox(config.dataDir, config.database, config.store);
            return alertsPage(config, *alerts, session);
        }
        if (path == "/desk/networks") return networks.page(session, query);
        if (path == "/desk/charts")
            return charts.page(session, query, [this](std::int64_t fromMs, std::int64_t toMs) {
                std::lock_guard<std::mutex> lock(incidentsMu);
                return incidentsStore().maintenance(fromMs, toMs);
            });
        if (path == "/desk/incidents") {
            std::lock_guard<std::mutex> lock(incidentsMu);
            return incidents.list(session, incidentsStore());
        }
        if (path.rfind("/desk/incidents/", 0) == 0) {
            std::lock_guard<std::mutex> lock(incidentsMu);
            return incidents.incident(session, incidentsStore(), path.substr(16));
        }
        if (path == "/desk/maintenance") {
            std::lock_guard<std::mutex> lock(incidentsMu);
            return incidents.maintenance(session, incidentsStore());
        }
        if (path == "/desk/export.csv" || path == "/desk/export.jsonl")
            return exportList(session, query, path.back() == 'v');
        return message(404, session, "找不到", "沒有這個頁面。");
    }
};

Desk::Desk(const Config& config, Store& store, const Locator* locator, Board* board)
    : impl_(std::make_unique<Impl>(config, store, locator, board)) {}
// The export threads are ended while Impl is still whole. An earlier call of stop() is followed by
// this one, so Exports::stop must bear being called twice.
Desk::~Desk() { stop(); }

void Desk::stop() { impl_->exports.stop(); }

DeskResponse Desk::handle(const DeskRequest& request) {
    DeskResponse r;
    try {
        r = impl_->route(request);
    } catch (const StoreUnavailable&) {
        r = message(503, std::nullopt, "暫時無法使用", "資料庫現在沒有回應，請稍後再試。");
        r.headers.emplace_back("Retry-After", "5");
    } catch (const std::exception& e) {
        logError("desk page failed: %s", e.what());
        r = message(500, std::nullopt, "發生錯誤", "這一頁出了問題，請稍後再試。");
    }
    // Added after the try block, so error pages and redirects carry these headers too.
    r.headers.emplace_back("Content-Security-Policy", kPolicy);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    bool cached = false;
    // A reply that set its own Cache-Control keeps it; the others get no-store, so that pages with
    // reports stay out of caches. The name is compared exactly, upper and lower case included.
    for (const auto& h : r.headers) cached = cached || h.first == "Cache-Control";
    if (!cached) r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

}  // namespace receiver
