// The web-page preload with the toolkit's real web view (under a display of the test's own): a page that loads
// ends the wait at its first cache check (WebKit has no application cache), a refused page fails the preload.

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmwebpreloader.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"

using platform::ui::testing::waitUntil;

namespace {

TEST(LMWebPreloaderTest, ARealWebViewPreloadsAPageAndRefusesAFile) {
    std::string error;
    ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
    struct Case {
        const char* url;
        bool succeeds;
    };
    for (const Case& c : {Case{"about:blank", true}, Case{"file:///etc/hostname", false}}) {
        SCOPED_TRACE(c.url);
        auto outcomes = std::make_shared<lmactionstest::Outcomes>();
        auto action = LMActionPreloadWebPage::create(c.url, makeLMWebPreloader, outcomes);
        ASSERT_TRUE(action) << "a web view is made once the toolkit runs";
        action->start();
        ASSERT_TRUE(waitUntil([&] { return outcomes->reports > 0; }, 60));
        EXPECT_EQ(outcomes->reports, 1);
        EXPECT_EQ(!outcomes->error, c.succeeds);
        EXPECT_LE(action->checks(), 1);
    }
}

} // namespace
