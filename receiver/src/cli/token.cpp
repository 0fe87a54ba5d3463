// `token create | revoke | list`: the administrators' tokens for reading the reports; a
// token is printed once, when made, and only its hash is stored.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/tokens.h"

namespace receiver {
namespace {

// Makes, revokes and lists the named tokens kept in the store. addToken registers three
// subcommands that each open the store through withStore and run one function; create and revoke
// share one TokenArgs, which works because a run parses just one of them. Tokens and the list go
// to standard output, and messages go to standard error.
struct TokenArgs {
    std::string name;
    bool replace = false;
    bool old = false;
};

// Milliseconds are cut to whole seconds: 1700000000000 gives 2023-11-14T22:13:20Z.
std::string utcText(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int createToken(Store& store, const TokenArgs& a) {
    const std::string t = newToken();
    // The store gets the hash, so the plain token exists only in t and is printed only after the
    // store has accepted it.
    if (!store.addToken(a.name, sha256Hex(t), nowMs(), a.replace)) {
        std::cerr << "corvantis-receiver: 已經有名為「" << a.name << "」的權杖，沒有做新的。要換新的權杖，"
                     "請用 token create " << a.name << " --replace（舊的仍然有效），讓工具改用新的之後，"
                     "再用 token revoke " << a.name << " --old 撤銷舊的\n";
        return 1;
    }
    // The token stands alone on standard output, so a script can capture it without the message
    // below.
    std::cout << t << "\n";
    std::cerr << "token \"" << a.name << "\" made; it is not shown again\n";
    return 0;
}

int revokeToken(Store& store, const TokenArgs& a) {
    const auto names = store.tokenNames();
    // Looked up first to tell an unknown name, which exits with 1, from a known one with nothing
    // to revoke, which reports 0 tokens and exits with 0.
    const bool known = std::find(names.begin(), names.end(), a.name) != names.end();
    const int n = known ? store.revokeToken(a.name, a.old) : 0;
    if (!known) {
        std::cerr << "corvantis-receiver: no token named \"" << a.name << "\"\n";
        return 1;
    }
    std::cerr << n << " token(s) of \"" << a.name << "\" revoked\n";
    return 0;
}

int listTokens(Store& store) {
    for (const TokenInfo& t : store.tokens()) std::cout << t.name << "\t" << utcText(t.createdMs) << "\n";
    return 0;
}

}  // namespace

Commands addToken(CLI::App& app, Config& c) {
    auto* token = app.add_subcommand("token", "Administrators' tokens for reading the reports");
    // Plain "token" without create, revoke or list is a usage error.
    token->require_subcommand(1);
    auto a = std::make_shared<TokenArgs>();
    auto* tokenCreate = token->add_subcommand("create", "Make a token NAME and print it (shown only this once)");
    tokenCreate->add_option("NAME", a->name, "Who or what uses the token")->required();
    tokenCreate->add_flag("--replace", a->replace,
                          "NAME has a token already: make a new one beside it (the old one keeps working until "
                          "token revoke NAME --old)");
    storeOptions(tokenCreate, c);
    auto* tokenRevoke = token->add_subcommand("revoke", "Revoke every token of NAME");
    tokenRevoke->add_option("NAME", a->name)->required();
    tokenRevoke->add_flag("--old", a->old, "Revoke NAME's earlier tokens only, keeping the newest (a rotation's end)");
    storeOptions(tokenRevoke, c);
    auto* tokenList = token->add_subcommand("list", "The tokens: name and when each was made (UTC)");
    storeOptions(tokenList, c);

    return {
        {tokenCreate, [&c, a] { return withStore(c, [&](Store& store) { return createToken(store, *a); }); }},
        {tokenRevoke, [&c, a] { return withStore(c, [&](Store& store) { return revokeToken(store, *a); }); }},
        {tokenList, [&c] { return withStore(c, listTokens); }},
    };
}

}  // namespace receiver
