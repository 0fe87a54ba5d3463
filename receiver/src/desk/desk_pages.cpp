// The layout around a page, the rendering of templates, and the desk's times.
#include "desk/desk_pages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "desk/assets.h"
#include "util/clock.h"

namespace receiver {

using kainjow::mustache::mustache;

std::string renderTemplate(const std::string& name, const PageData& data) {
    const Asset* a = findAsset(name);
    if (!a) throw std::runtime_error("no template " + name);
    // The template is parsed anew on each call, so threads share no parsed state.
    mustache tmpl{std::string(a->data)};
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
    return tmpl.render(data);
}

std::string renderPage(const Chrome& chrome, const std::string& content) {
    PageData d;
    d.set("title", chrome.title);
    d.set("content", content);
    d.set("css", "/desk/static/desk.css?v=" + assetVersion("desk.css"));
    if (chrome.refreshSec > 0) d.set("refresh", std::to_string(chrome.refreshSec));
    if (chrome.charts) {
        PageData scripts;
        scripts.set("chart", "/desk/static/chart.min.js?v=" + assetVersion("chart.min.js"));
        // A page that names no script of its own gets desk.js.
        const std::string script = chrome.script.empty() ? std::string("desk.js") : chrome.script;
        scripts.set("desk", "/desk/static/" + script + "?v=" + assetVersion(script));
        d.set("charts", scripts);
    }
    if (!chrome.user.empty()) {
        PageData menu;
        menu.set("user", chrome.user);
        menu.set("csrf", chrome.csrf);
        // Sets one flag named after the page, such as on_charts, or on_none when nav is empty.
        menu.set("on_" + (chrome.nav.empty() ? std::string("none") : chrome.nav), true);
        d.set("menu", menu);
    }
    return renderTemplate("layout.mustache", d);
}

std::string deskTime(std::int64_t ms, int offsetMin) {
    // The offset is added first and the sum then read as UTC, so the server's own time zone has no
    // effect: 480 minutes add 28800000 ms.
    const std::int64_t local = ms + offsetMin * 60000LL;
    std::time_t secs = static_cast<std::time_t>(local / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string formTime(std::int64_t ms, int offsetMin) {
    std::string t = deskTime(ms, offsetMin).substr(0, 16);
    t[10] = 'T';
    return t;
}

std::optional<std::int64_t> parseFormTime(const std::string& text, int offsetMin) {
    std::string t = text;
    // A time without seconds gets ":00", which makes 19 characters; a bare date of 10 passes as it
    // is, and other lengths are refused.
    if (t.size() == 16) t += ":00";
    if (t.size() != 10 && t.size() != 19) return std::nullopt;
    // Has to precede the character check, which would refuse the space.
    if (t.size() == 19 && (t[10] == ' ' || t[10] == 'T')) t[10] = 'T';
    std::int64_t ms = 0;
    if (t.find_first_not_of("0123456789-:T") != std::string::npos || !parseTime(t, ms)) return std::nullopt;
    // The reverse of deskTime: the typed time is local, so the offset is taken off to get UTC.
    return ms - offsetMin * 60000LL;
}

std::string offsetText(int minutes) {
    char buf[24];
    // The sign is printed separately, so the division works on the absolute value: -210 gives 3
    // and 30, hence "UTC-03:30".
    const int a = std::abs(minutes);
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

}  // namespace receiver
