// `user add | passwd | remove | list`: the administrators of the desk; a password is read
// from the terminal (or one line of standard input) and stored only as its hash.
#include <iostream>
#include <memory>

#include <unistd.h>

#include "cli/commands.h"
#include "desk/passwords.h"
#include "util/clock.h"

namespace receiver {
namespace {

// Characters (UTF-8 code points), not bytes.
std::size_t characters(const std::string& s) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and the
    // byte is skipped; counting the rest counts one per code point. "密碼" is 6 bytes and gives 2.
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// The limit of 64 counts bytes, so a name in three-byte Chinese characters can have 21 of them (63
// bytes). Controls, the space and DEL are refused; bytes from 0x80 up pass, which needs the
// unsigned char, since as negative chars they would fall below 0x21.
bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (c < 0x21 || c == 0x7f) return false;
    return true;
}

// user add (adding) or user passwd: asks for the password and stores its hash.
int setPassword(const Config& c, const std::string& userName, bool adding) {
    if (!validUserName(userName)) {
        std::cerr << "corvantis-receiver: a name is 1 to 64 printable characters without spaces\n";
        return 1;
    }
    return withStore(c, [&](Store& store) {
        // Looked up before the prompt, so nobody types a password for a name that cannot be used.
        if (adding && store.userPasswordHash(userName)) {
            std::cerr << "corvantis-receiver: there is already an administrator \"" << userName << "\"\n";
            return 1;
        }
        if (!adding && !store.userPasswordHash(userName)) {
            std::cerr << "corvantis-receiver: no administrator named \"" << userName << "\"\n";
            return 1;
        }
        std::string password;
        if (!readPassword(isatty(STDIN_FILENO), password)) return 1;
        if (characters(password) < c.deskPasswordMinChars) {
            std::cerr << "corvantis-receiver: 密碼太短：至少要 " << c.deskPasswordMinChars
                      << " 個字元（中文字、英文字母、數字或符號都算一個），沒有儲存\n";
            return 1;
        }
        // Only the hash goes to the store; its cost comes from the configuration, by default 2
        // passes over 64 MiB.
        const std::string hash = hashPassword(password, c.deskPwhashOps, c.deskPwhashMemBytes);
        // The prompt and the hashing take time, in which another process may add or remove the
        // name, so the write's own result decides, not the lookup above.
        const bool done = adding ? store.addUser(userName, hash, nowMs()) : store.setUserPassword(userName, hash);
        if (!done) {
            std::cerr << "corvantis-receiver: \"" << userName << "\" changed meanwhile; try again\n";
            return 1;
        }
        std::cerr << (adding ? "administrator \"" : "new password for \"") << userName << "\" saved\n";
        return 0;
    });
}

int removeUser(Store& store, const std::string& userName) {
    if (!store.removeUser(userName)) {
        std::cerr << "corvantis-receiver: no administrator named \"" << userName << "\"\n";
        return 1;
    }
    return 0;
}

// Names go to standard output, one per line, while messages go to standard error, so the list can
// be piped. No administrators means no output and still exit code 0.
int listUsers(Store& store) {
    for (const auto& n : store.userNames()) std::cout << n << "\n";
    return 0;
}

}  // namespace

Commands addUser(CLI::App& app, Config& c) {
    auto* user = app.add_subcommand("user", "Administrators of the desk (web pages under /desk/)");
    user->require_subcommand(1);
    // Parsing fills this string after the function has returned, so the actions share its
    // ownership. One string serves three subcommands because only one can be given per run.
    auto userName = std::make_shared<std::string>();
    auto* userAdd = user->add_subcommand("add", "Make the administrator NAME; the password is read from the "
                                                "terminal (or one line of standard input)");
    userAdd->add_option("NAME", *userName, "The name to sign in with")->required();
    storeOptions(userAdd, c);
    auto* userPasswd = user->add_subcommand("passwd", "Set a new password for NAME (ends NAME's sessions)");
    userPasswd->add_option("NAME", *userName)->required();
    storeOptions(userPasswd, c);
    auto* userRemove = user->add_subcommand("remove", "Remove the administrator NAME (ends NAME's sessions)");
    userRemove->add_option("NAME", *userName)->required();
    storeOptions(userRemove, c);
    auto* userList = user->add_subcommand("list", "Names of the administrators");
    storeOptions(userList, c);

    // The actions read the name when they run, not now, when it is still empty. c is held by
    // reference and must outlive them.
    return {
        {userAdd, [&c, userName] { return setPassword(c, *userName, true); }},
        {userPasswd, [&c, userName] { return setPassword(c, *userName, false); }},
        {userRemove, [&c, userName] { return withStore(c, [&](Store& store) { return removeUser(store, *userName); }); }},
        {userList, [&c] { return withStore(c, listUsers); }},
    };
}

}  // namespace receiver
