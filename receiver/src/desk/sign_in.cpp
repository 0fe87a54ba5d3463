// The desk's sign-in and sign-out, its sessions and form tokens.
#include "desk/sign_in.h"

#include <algorithm>

#include "desk/passwords.h"
#include "desk/replies.h"
#include "desk/request_fields.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/log.h"

namespace receiver {
namespace {

// Over HTTPS the cookies carry the __Host- prefix (see cookieName); over plain HTTP they
// cannot, and keep their paths.
constexpr const char* kSessionCookie = "cvdesk";
constexpr const char* kLoginCookie = "cvdesk_login";   // the sign-in form's CSRF token, before a session

}  // namespace

// Keeps references to the configuration and the account store, so both must outlive this object.
// loginPage hands out a form token, signIn exchanges it and a right password for a session, and
// session finds that session again from the cookie of a later request; formAllowed and signOut
// work on a session passed in.
SignIn::SignIn(const Config& c, AccountStore& a) : config(c), accounts(a), guard(c) {}

const std::string& SignIn::dummy() {
    // Several reader threads may get here together; one makes the hash while the others wait. If
    // hashing throws, the flag stays unset and the next call tries again.
    std::call_once(dummyOnce, [this] {
        dummyHash = hashPassword(newSecret(), config.deskPwhashOps, config.deskPwhashMemBytes);
    });
    return dummyHash;
}

DeskResponse SignIn::loginPage(int status, const DeskRequest& req, const std::string& problem,
                               const std::string& next) {
    std::string token = cookieValue(req.cookie, cookieName(kLoginCookie, req.https));
    // A token of the expected length is reused, so sign-in pages open side by side share one and
    // none invalidates another. An absent cookie counts as the wrong length.
    const bool fresh = token.size() != 43;
    if (fresh) token = newSecret();
    PageData d;
    d.set("csrf", token);
    // Checked here too, whatever the caller passed, so only a desk path gets into the form.
    if (!returnPath(next).empty()) d.set("next", returnPath(next));
    if (!problem.empty()) d.set("problem", problem);
    DeskResponse r = html(status, chrome(std::nullopt, "登入", ""), renderTemplate("login.mustache", d));
    if (fresh) r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, token, "/desk/login", -1, req.https));
    return r;
}

DeskResponse SignIn::signIn(const DeskRequest& req) {
    Fields f;
    if (!decodeFields(req.body, f)) f.clear();
    // Read before the cut below: a return path may be longer than kMaxFieldBytes, and a shortened
    // one could still look valid but lead to a different page.
    const std::string next = returnPath(valueOf(f, "next"));
    for (auto& [key, value] : f) value.resize(std::min(value.size(), kMaxFieldBytes));
    const std::string token = cookieValue(req.cookie, cookieName(kLoginCookie, req.https));
    if (!sameSecret(token, valueOf(f, "csrf"))) {
        logWarning("desk sign-in refused: no valid form token from %s", req.sender.c_str());
        return message(403, std::nullopt, "無法登入", "這個登入表單已失效，請重新開啟登入頁再試一次。");
    }
    // One reading of the clock serves the guard and the session's start and end.
    const std::int64_t now = nowMs();
    const std::string name = valueOf(f, "name"), password = valueOf(f, "password");
    // Inside a wait nothing is checked, the right password neither: else the wait would
    // not slow guessing. Once it has passed, the right password signs in.
    if (const std::int64_t wait = guard.waitMs(req.sender, name, now); wait > 0) {
        logWarning("desk sign-in slowed down from %s", req.sender.c_str());
        // Rounded up to whole seconds, in the text and in Retry-After alike: 1500 ms gives 2.
        // Rounding down would invite a retry while the wait still runs.
        DeskResponse r = loginPage(429, req, "密碼錯太多次了，請等 " + std::to_string((wait + 999) / 1000) +
                                                 " 秒後再試。", next);
        r.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
        return r;
    }
    // An empty name is not looked up and takes the same way as an unknown one.
    const auto hash = name.empty() ? std::nullopt : accounts.userPasswordHash(name);
    bool ok = false;
    if (hash) {
        ok = passwordMatches(*hash, password);
    } else {
        // The result is dropped on purpose: the call is made for the time it takes, and ok stays
        // false.
        passwordMatches(dummy(), password);
    }
    if (!ok) {
        guard.failed(req.sender, name, now);
        logWarning("desk sign-in failed from %s", req.sender.c_str());
        return loginPage(401, req, "帳號或密碼不對。", next);
    }
    guard.succeeded(req.sender, name, now);
    const std::string secret = newSecret();
    // The store gets only the hash of the secret; the secret itself goes into the cookie. The form
    // token is a separate secret. 1000LL makes the product 64-bit: a session of 30 days is
    // 2,592,000,000 ms, too much for a 32-bit int.
    DeskSession s{sha256Hex(secret), name, newSecret(), now, now + config.deskSessionSec * 1000LL};
    // Stored before the reply is built, so if the store throws, no cookie goes out for a session
    // that does not exist.
    accounts.addSession(s);
    logInfo("desk sign-in from %s", req.sender.c_str());
    DeskResponse r = redirect(next.empty() ? "/desk/" : next);
    r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, secret, "/desk", config.deskSessionSec, req.https));
    // Removes the form token, now used up. Name and path must match those loginPage set, or the
    // browser keeps the old cookie.
    r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, "", "/desk/login", 0, req.https));
    return r;
}

std::optional<DeskSession> SignIn::session(const DeskRequest& req) {
    const std::string secret = cookieValue(req.cookie, cookieName(kSessionCookie, req.https));
    std::optional<DeskSession> session;
    // The length limit spares hashing and a store query for a cookie that cannot be one of ours.
    if (!secret.empty() && secret.size() <= 64) session = accounts.findSession(sha256Hex(secret), nowMs());
    return session;
}

DeskResponse SignIn::toSignIn(const DeskRequest& req) {
    const bool post = req.method == "POST";
    // A redirect is followed by a GET, so a POST's address is not kept; /desk/ is where sign-in
    // leads anyway.
    const std::string back = post || req.target == "/desk/" ? std::string() : returnPath(req.target);
    // The path's own '?' and '=' are escaped so that they stay inside next: "/desk/list?x=1"
    // becomes "next=/desk/list%3Fx%3D1".
    return redirect(back.empty() ? "/desk/login" : "/desk/login?next=" + percentEncoded(back, true));
}

bool SignIn::formAllowed(const DeskSession& s, const DeskRequest& req) {
    const auto f = fields(req.body);
    if (sameSecret(s.csrf, valueOf(f, "csrf"))) return true;
    logWarning("desk form refused: no valid form token from %s", req.sender.c_str());
    return false;
}

DeskResponse SignIn::signOut(const DeskSession& s, const DeskRequest& req) {
    // The store comes first: if it throws, the browser keeps its cookie and the sign-out can be
    // repeated.
    accounts.endSession(s.idHash);
    logInfo("desk sign-out from %s", req.sender.c_str());
    DeskResponse r = redirect("/desk/login");
    r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, "", "/desk", 0, req.https));
    return r;
}

}  // namespace receiver
