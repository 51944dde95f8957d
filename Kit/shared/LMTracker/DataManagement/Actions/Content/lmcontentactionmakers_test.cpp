// The makers the product installs: the data manager's own requests run the real data actions against the service.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"

#include <gtest/gtest.h>

namespace {

using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;

class LMContentActionMakersTest : public DataActionsTest {
protected:
    void SetUp() override {
        DataActionsTest::SetUp();
        LKDataManager::setMakers(LMContentActionMakers(LKDataManager::currentMakers()));
    }
};

TEST_F(LMContentActionMakersTest, TheManagersOwnRequestsRunTheDataActions) {
    const auto placed = content().addNimbosNear(content().userIdForName(m_userName), 5.0, 5.0, 1, 100);
    ASSERT_EQ(placed.size(), 1u);
    const auto onService = serviceNimbo(placed[0]);
    ASSERT_NE(onService, nullptr);
    const std::string overlayId = onService->links().at(0).augId.value_or("");
    ASSERT_FALSE(overlayId.empty());

    // An overlay the engine knows only by id is fetched into the tracker by the overlay sync.
    ASSERT_FALSE(m_tracker->hasOverlay(overlayId));
    m_dataManager->getDataForIdPriority(overlayId, 2);
    EXPECT_TRUE(pumpUntil([&] { return m_tracker->hasOverlay(overlayId); })) << overlayId;

    // A server-side match request goes to the matching server through the match action, which the manager lets go.
    content().clearRequestLog();
    m_dataManager->sendMatchRequest(LMMatchRequest::requestWithJPEGData({0xFF, 0xD8, 0xFF, 0xD9}));
    ASSERT_NE(m_dataManager->actionMatchImage(), nullptr);
    EXPECT_EQ(m_dataManager->actionMatchImage()->className(), "LMActionMatchImage");
    ASSERT_TRUE(pumpUntil([&] { return !m_dataManager->actionMatchImage(); }));
    EXPECT_GE(requestsTo("/"), 1u);

    // Anything else than a match request is not sent.
    m_dataManager->sendMatchRequest(std::string("not a request"));
    EXPECT_EQ(m_dataManager->actionMatchImage(), nullptr);
}

} // namespace
