/*
 * Builds a complete share page as one string for a single fixed path, with its styles inline. The
 * link is the only text that varies, and it is escaped before it joins the markup.
 */
#include "tools/contentservice/sharepage.h"

namespace lumora::contentservice {

namespace {

// Reads each input character once, so an ampersand added by one replacement is not escaped again.
// The bytes of a multi-byte UTF-8 character match no case and pass through unchanged.
std::string escapeHTML(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> socialSharePage(const std::string& path, const std::string& sharedLink) {
    // The match is exact: a path that still carries its query string gets no page.
    if (path != "/sharer.php")
        return std::nullopt;
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Share</title>"
           "<meta name=\"viewport\" content=\"width=device-width\">"
           "<style>body{font-family:sans-serif;margin:16px;background:#f0f2f5}"
           "h1{font-size:20px;color:#1c1e21}#link{word-break:break-all;background:#fff;padding:8px;"
           "border:1px solid #ccd0d5}button{margin-top:12px;font-size:16px;padding:8px 24px;background:#1877f2;"
           "color:#fff;border:0}</style></head><body><h1>Share on the network</h1><p id=\"link\">" +
           escapeHTML(sharedLink) + "</p><button id=\"post\">Post</button></body></html>";
}

} // namespace lumora::contentservice
