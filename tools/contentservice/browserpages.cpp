#include "tools/contentservice/browserpages.h"

namespace lumora::contentservice {

namespace {

// Each link is a band 80 points high across the page, one under the other from the top, so that a test knows where
// to click without asking the page.
std::string band(int index, const std::string& id, const std::string& href, const std::string& text,
                 const std::string& colour) {
    return "<a id='" + id + "' href='" + href + "' style='position:absolute;left:0;right:0;top:" +
           std::to_string(index * 85) + "px;height:80px;display:block;background:" + colour +
           ";color:white;font:bold 20px sans-serif;line-height:80px;text-align:center;text-decoration:none'>" + text +
           "</a>";
}

std::string page(const std::string& title, const std::string& bands, const std::string& script = {}) {
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>" + title +
           "</title></head><body style='margin:0;background:#ffffff'>" + bands + "<script>" + script +
           "</script></body></html>";
}

} // namespace

std::optional<std::string> browserTestPage(const std::string& path) {
    if (path == "/browser/first.html") {
        // The shared link comes in the query ("?shared=https://..."), as the share host's web form; only https.
        const std::string takeShared =
            "var s = new URLSearchParams(location.search).get('shared');"
            "if (s && /^https:\\/\\//.test(s)) document.getElementById('shared').href = s;";
        return page("First page",
                    band(0, "next", "second.html", "Next page", "#1f6fd0") +
                        band(1, "mail", "mailto:help@lumora.test?subject=Hello%20from%20the%20k%C3%AFt%20%26%20friends&body=Line%201",
                             "Mail us", "#2a9d4b") +
                        band(2, "shared", "#", "Shared channel", "#8a3ab9") +
                        band(3, "foo", "foo:bar?x=1", "Foo link", "#c0392b") +
                        band(4, "broken", "https://127.0.0.1:1/nothing.html", "Broken page", "#7f5539") +
                        band(5, "hang", "hang.html", "Hanging page", "#555555"),
                    takeShared);
    }
    if (path == "/browser/second.html")
        return page("Second page", band(0, "again", "first.html", "First page again", "#e67e22") +
                                       band(1, "third", "third.html", "Third page", "#16a085"));
    if (path == "/browser/third.html" || path == kBrowserHangingPagePath)
        return page(path == kBrowserHangingPagePath ? "Late page" : "Third page", band(0, "back", "first.html", "First page", "#2c3e50"));
    return std::nullopt;
}

} // namespace lumora::contentservice
