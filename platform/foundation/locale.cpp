/*
 * Works out the preferred languages from the environment on each call, unless a list set for tests
 * takes its place. The lock guards that list alone.
 */
#include "platform/foundation/locale.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
std::mutex g_languagesLock;
std::optional<std::vector<std::string>> g_testLanguages;
} // namespace

std::vector<std::string> Locale::preferredLanguages() {
    {
        std::lock_guard<std::mutex> lock(g_languagesLock);
        // An empty list also counts as set and gives no languages.
        if (g_testLanguages)
            return *g_testLanguages;
    }
    std::vector<std::string> languages;
    auto add = [&languages](std::string entry) {
        // Cuts off encoding and modifier first: "de_AT.UTF-8" becomes "de_AT" and then "de-AT",
        // while "C.UTF-8" becomes "C" and is dropped.
        if (auto dot = entry.find_first_of(".@"); dot != std::string::npos)
            entry.erase(dot);
        if (entry.empty() || entry == "C" || entry == "POSIX")
            return;
        for (char& c : entry)
            if (c == '_')
                c = '-';
        for (char c : entry)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return;
        languages.push_back(entry);
    };
    const char* list = std::getenv("LANGUAGE");
    if (list && *list) {
        std::string all = list;
        std::size_t start = 0;
        // For "de_AT:fr" (8 characters) the parts start at 0 and 6; start then becomes 9 and the
        // loop ends.
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos)
                end = all.size();
            add(all.substr(start, end - start));
            start = end + 1;
        }
    } else if (const char* lang = std::getenv("LANG")) {
        add(lang);
    }
    return languages;
}

void Locale::setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
    std::lock_guard<std::mutex> lock(g_languagesLock);
    g_testLanguages = std::move(languages);
}

} // namespace platform
