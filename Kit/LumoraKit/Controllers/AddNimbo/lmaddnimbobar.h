#pragma once
// What the create flow's screens share: the buttons and title of their bars, and whether the device is a tablet.

#include <cstdint>

#include "platform/ui/window.h"

namespace lmaddnimbo {

inline constexpr float kBarButtonSide = 40;
inline constexpr float kTitleViewHeight = 35;
inline constexpr std::int32_t kBackButtonType = 11;
inline constexpr std::int32_t kHelpButtonType = 9;

inline bool isPad() {
    const platform::ui::Device& device = platform::ui::Device::current();
    return device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
}

} // namespace lmaddnimbo
