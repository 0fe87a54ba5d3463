// Sign-in, sign-out and sessions: the sign-in form with a CSRF token of its own (a cookie,
// before there is a session), the slow-down of guessing, the session cookie, and the check of
// every posted form's token against its session.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "util/config.h"
#include "store/store.h"
#include "desk/desk.h"
#include "desk/login_guard.h"

namespace receiver {

class SignIn {
public:
    SignIn(const Config& config, AccountStore& accounts);

    // Called on reader threads, several at once. Store trouble throws StoreUnavailable (the
    // caller answers it); nothing else throws but a template fault.

    // The sign-in page: next, when it is a desk page, is where the sign-in leads. A request
    // without a valid form token gets a new one in a cookie.
    DeskResponse loginPage(int status, const DeskRequest& req, const std::string& problem, const std::string& next);

    // The posted sign-in form: 403 without the form's token, 429 with Retry-After inside a
    // slow-down (nothing checked), 401 for a wrong name or password (both take as long), and
    // on success a new session, its cookie, and a redirect to the page asked for or /desk/.
    // Blocks for the password hash (deskPwhashOps, deskPwhashMemBytes).
    DeskResponse signIn(const DeskRequest& req);

    // The live session the request's cookie names; none without a plausible cookie (then
    // nothing is looked up).
    std::optional<DeskSession> session(const DeskRequest& req);

    // A redirect to the sign-in, which returns to the page asked for (a GET other than /desk/).
    DeskResponse toSignIn(const DeskRequest& req);

    // Whether a posted form carries the session's token; logged when it does not.
    bool formAllowed(const DeskSession& s, const DeskRequest& req);

    // Ends the session and its cookie; redirects to the sign-in.
    DeskResponse signOut(const DeskSession& s, const DeskRequest& req);

private:
    const std::string& dummy();

    const Config& config;
    AccountStore& accounts;   // the desk's users and sessions
    LoginGuard guard;
    // Checked against when the name is unknown, so both take as long. Made at the first
    // such sign-in, not at start-up: hashing takes the hash's whole memory cost (64 MB)
    // for a moment, which would otherwise stand as the serving process's peak.
    std::once_flag dummyOnce;
    std::string dummyHash;
};

}  // namespace receiver
