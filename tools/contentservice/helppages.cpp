/*
 * Holds a handful of small HTML pages as string literals and hands one back by its exact path.
 * staticHelpPage asks pages() for the table, which is built at the first request and stays
 * constant after that, so several threads can look pages up without a lock.
 */
#include "tools/contentservice/helppages.h"

#include <map>

namespace lumora::contentservice {

namespace {

const std::map<std::string, std::string>& pages() {
    // A function's static is made once even when two threads call it first at the same moment, and
    // no order of static setup between files has to be minded.
    static const std::map<std::string, std::string> table = {
        {"/help/index.html",
         "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Lumora help</title></head>\n"
         "<body style=\"font-family:sans-serif;margin:12px\">\n<h1>Lumora help</h1>\n"
         "<p>Point the camera at a tagged picture, object or place and its Nimbo appears over it.</p>\n"
         "<p><a id=\"hints\" href=\"hints.html\">The camera screen's controls</a></p>\n</body></html>\n"},
        {"/help/hints.html",
         "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Controls</title></head>\n"
         "<body style=\"font-family:sans-serif;margin:12px\">\n<h1>Controls</h1>\n"
         "<ul><li>Menu: explore content, create your own Nimbos and manage your profile.</li>\n"
         "<li>Torch: switches the camera's light on and off.</li></ul>\n</body></html>\n"},
        // Hint bodies: a fixed width, so that the bubble's size comes from the page and not from the view.
        {"/hints/viewfinder.html",
         "<html><head><meta charset=\"utf-8\"></head>\n"
         "<body style=\"margin:0;width:180px;font-family:sans-serif;font-size:13px;color:#6d6e70\">\n"
         "<p style=\"margin:0\">Frame tagged <b>images</b>, <b>objects</b> or <b>locations</b> in the viewfinder.</p>\n"
         "<p style=\"margin:6px 0 0 0;height:40px;background:#4b0082\"></p>\n</body></html>\n"},
        {"/hints/menu.html",
         "<html><head><meta charset=\"utf-8\"></head>\n"
         "<body style=\"margin:0;width:160px;font-family:sans-serif;font-size:13px;color:#6d6e70\">\n"
         "<p style=\"margin:0\">Explore content, create your own Nimbos and manage your profile.</p>\n</body></html>\n"},
    };
    return table;
}

} // namespace

std::optional<std::string> staticHelpPage(const std::string& path) {
    // Keys match to the letter, with the leading slash and the extension: "/help/index.html" is
    // found, "/help/" is not.
    const auto it = pages().find(path);
    if (it == pages().end())
        return std::nullopt;
    // A copy goes out, so the caller may change it freely.
    return it->second;
}

} // namespace lumora::contentservice
