#include "tools/contentservice/browserpages.h"

namespace lumora::contentservice {

namespace {

std::string band(int index, const std::string& id, const std::string& href, const std::string& text,
                 const std::string& colour) {
    return "<a id='" + id + "' href='" + href + "' style='position:absolute;left:0;right:0;top:" +
           std::to_string(index * kBrowserBandPitch) + "px;height:" + std::to_string(kBrowserBandHeight) +
           "px;display:block;background:" + colour + ";color:white;font:bold 20px sans-serif;line-height:" +
           std::to_string(kBrowserBandHeight) + "px;text-align:center;text-decoration:none'>" + text +
           "</a>";
}

std::string page(const std::string& title, const std::string& bands) {
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>" + title +
           "</title></head><body style='margin:0;background:#ffffff'>" + bands + "</body></html>";
}

} // namespace

std::optional<std::string> browserTestPage(const std::string& path) {
    if (path == "/browser/first.html")
        return page("First page", band(0, "next", "second.html", "Next page", "#1f6fd0"));
    if (path == "/browser/second.html")
        return page("Second page",
                    band(0, "next", "third.html", "Third page", "#16a085") +
                        band(1, "mail", "mailto:help@lumora.test?subject=Hello%20from%20the%20k%C3%AFt%20%26%20friends&body=Line%201",
                             "Mail us", "#2a9d4b") +
                        // The channel "channel-1" shared through the default share host.
                        band(2, "shared", "https://share.lumora.test/bHVtb3JhOi8vP2NoYW5uZWxpZD1jaGFubmVsLTEmYWN0aW9uPXN1YnNjcmliZQ==", "Shared channel", "#8a3ab9") +
                        band(3, "foo", "foo:bar?x=1", "Foo link", "#c0392b") +
                        band(4, "broken", "https://127.0.0.1:2/nothing.html", "Broken page", "#7f5539") +
                        band(5, "hang", "hang.html", "Late page", "#555555"));
    if (path == "/browser/third.html")
        return page("Third page", band(0, "first", "first.html", "First page", "#2c3e50"));
    if (path == "/browser/wide.html")
        return page("Wide page", "<div style='width:640px;height:100px;background:#1f6fd0'></div>");
    if (path == kBrowserHangingPagePath)
        return page("Late page", band(0, "first", "first.html", "First page", "#2c3e50"));
    return std::nullopt;
}

} // namespace lumora::contentservice
