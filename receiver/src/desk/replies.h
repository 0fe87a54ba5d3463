// The desk's kinds of reply: a page inside the layout, a page with one message, a redirect,
// and plain text.
#pragma once

#include <optional>
#include <string>

#include "desk/desk.h"
#include "desk/desk_pages.h"
#include "store/store.h"

namespace receiver {

// The layout around a page; with a session it carries the menu, the user and the form token.
Chrome chrome(const std::optional<DeskSession>& s, const std::string& title, const std::string& nav);

// The content inside the layout. Throws std::runtime_error only for a template that is missing
// or malformed (a fault of the build, answered as a 500 page by Desk::handle).
DeskResponse html(int status, const Chrome& chrome, const std::string& content);

// A page of a title and one sentence (message.mustache); throws as html() does.
DeskResponse message(int status, const std::optional<DeskSession>& s, const std::string& title,
                     const std::string& text);

// 303 See Other to `to`, with no body.
DeskResponse redirect(const std::string& to);

// Text in UTF-8, shown as it is (a file that is not there, an export refused for its filter).
DeskResponse plainText(int status, const std::string& text);

}  // namespace receiver
