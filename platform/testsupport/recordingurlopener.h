#pragma once
// A URL opener for tests: the same allowlist as the desktop's, but it records what it would open instead of
// starting a program.

#include <string>
#include <vector>

#include "platform/foundation/urlopener.h"

namespace platform::testing {

class RecordingURLOpener : public URLOpener {
public:
    std::vector<std::string> opened;
    bool openURL(const std::string& url) override {
        if (!canOpenURL(url))
            return false;
        opened.push_back(url);
        return true;
    }
};

} // namespace platform::testing
