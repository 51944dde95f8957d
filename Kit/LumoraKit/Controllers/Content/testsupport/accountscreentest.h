#pragma once
// The account screens' tests: the real data manager over the local content service (the log-in flows' fixture), a
// window on a display of the test's own holding a navigation stack, and real input through XTest.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

namespace accounttest {

class AccountScreenTest : public logintest::LoginServiceTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        LoginServiceTest::SetUp();
    }
    void TearDown() override {
        if (auto* field = platform::ui::TextField::firstResponder())
            field->resignFirstResponder();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        LoginServiceTest::TearDown();
    }
    // A window on the display with root as its root controller, filling it.
    void showWindowWith(const std::shared_ptr<platform::ui::ViewController>& root) {
        m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 568));
        m_window->setRootViewController(root);
        root->view()->setFrame(m_window->bounds());
        m_window->addSubview(root->view());
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void click(const platform::ui::View& view, platform::ui::Point p) {
        ASSERT_TRUE(platform::ui::testing::clickWhenReachable(*m_display, *m_window, view, p))
            << "no click reached the view";
    }
    void clickMiddle(const platform::ui::View& view) {
        ASSERT_TRUE(platform::ui::testing::clickWhenReachable(*m_display, *m_window, view))
            << "no click reached the view";
    }
    // Clicks the field (it becomes the one edited), empties it and types text key by key.
    void type(const std::shared_ptr<LMTextField>& field, const std::string& text) {
        click(*field, {20, 22});
        ASSERT_TRUE(platform::ui::testing::waitUntil(
            [&] { return platform::ui::TextField::firstResponder() == field.get(); }, 10));
        field->setText("");
        if (!text.empty()) {
            ASSERT_TRUE(m_display->typeText(text));
        }
        ASSERT_TRUE(platform::ui::testing::waitUntil([&] { return field->text() == text; }, 20)) << field->text();
    }
    void pressReturn() { ASSERT_TRUE(m_display->pressKey("Return")); }
    // Logs the local user out and logs in again as name with password through the data layer, as the log-in form
    // would: whether the service took the password.
    bool signsInWith(const std::string& name, const std::string& password) {
        if (m_dm->localUser()) {
            auto logout = LKActionLogoutUser::create(*m_dm, m_setup);
            m_dm->startAction(logout);
            EXPECT_TRUE(platform::testing::pumpUntil([&] { return logout->isFinished(); }));
        }
        auto outcome = std::make_shared<logintest::SetupOutcome>();
        auto login = LKActionLoginUser::create(*m_dm, outcome, name, password, std::nullopt);
        if (!login || !m_dm->startAction(login))
            return false;
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return login->isFinished(); }));
        return !outcome->error && m_dm->loginState() == kLKLoginStateRegistered;
    }

    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<platform::ui::Window> m_window;
};

} // namespace accounttest
