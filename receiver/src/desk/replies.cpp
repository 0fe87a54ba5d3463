// Pages, messages, redirects and plain text as the desk answers them.
#include "desk/replies.h"

namespace receiver {

Chrome chrome(const std::optional<DeskSession>& s, const std::string& title, const std::string& nav) {
    Chrome c;
    c.title = title;
    c.nav = nav;
    // Without a session, user and csrf keep their defaults, as on pages shown before sign-in.
    if (s) {
        c.user = s->user;
        c.csrf = s->csrf;
    }
    return c;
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
    // The empty nav leaves no menu entry named as current, since a message belongs to no section.
    return html(status, chrome(s, title, ""), renderTemplate("message.mustache", d));
}

DeskResponse redirect(const std::string& to) {
    DeskResponse r;
    // A 303 makes the browser fetch the target with GET even after a POST, so reloading the new
    // page does not send the form again.
    r.status = 303;
    r.headers.emplace_back("Location", to);
    r.body.clear();
    return r;
}

DeskResponse plainText(int status, const std::string& text) {
    DeskResponse r;
    r.status = status;
    // The plain type keeps markup in the text from being rendered, so it needs no escaping here.
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

}  // namespace receiver
