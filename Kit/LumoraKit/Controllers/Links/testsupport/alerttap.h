#pragma once
// Answers an alert as a finger would: a touch down and up in the middle of one of its buttons.
#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "platform/ui/window.h"

namespace linkstest {

inline void tapAlertButton(LMAlertView& alert, int index) {
    auto window = alert.alertWindow();
    ASSERT_TRUE(window);
    const auto& button = alert.controller()->alert()->actionButtons().at(index);
    const auto frame = button->convertRectToView(button->bounds(), nullptr);
    const platform::ui::Point point{frame.midX(), frame.midY()};
    window->sendTouch(platform::ui::TouchPhase::Began, point);
    window->sendTouch(platform::ui::TouchPhase::Ended, point);
}

} // namespace linkstest
