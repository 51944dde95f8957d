/*
 * Builds a small working screen in the kit's shared window so that hints can be tried against real
 * buttons. The controls are framed first, and the hint definitions are then computed from those
 * frames and handed to the manager.
 */
#include "Kit/LumoraKit/Controllers/Hints/testsupport/hintscreen.h"

using namespace platform::ui;

Point HintScreen::centreOf(const View& view) {
    const Rect b = view.bounds();
    return view.convertPointToView({b.midX(), b.midY()}, nullptr);
}

std::shared_ptr<HintScreen> makeHintScreen(bool withTorch) {
    auto s = std::make_shared<HintScreen>();
    s->window = LMWindow::defaultWindow();
    s->controller = std::make_shared<ViewController>();
    auto view = s->controller->view();
    // The frame must be set before the width and height are read below, since the buttons are
    // placed from them.
    view->setFrame(s->window->bounds());
    view->setBackgroundColor(Color::rgba(0.2f, 0.25f, 0.3f));
    s->window->addSubview(view);
    s->window->makeKeyAndVisible();
    const float w = view->bounds().width(), h = view->bounds().height();
    const float a = LKButton::defaultButtonSize(), b = LKButton::smallButtonSize();
    // The screen owns the buttons and the buttons own these handlers; a strong pointer here would
    // keep the screen alive for good.
    std::weak_ptr<HintScreen> weak = s;
    // Centred, 5 above the bottom edge: in a view of 320 by 568 a button of 60 sits at x 130, y
    // 503.
    s->contentButton = LKButton::buttonWithFrameButtonType(Rect(w / 2 - a / 2, h - 5 - a, a, a), 1);
    s->contentButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto screen = weak.lock())
            ++screen->contentPresses;
    });
    view->addSubview(s->contentButton);
    if (withTorch) {
        s->torchButton = LKButton::buttonWithFrameButtonType(Rect(5, 5, b, b), 3);
        s->torchButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
            if (auto screen = weak.lock())
                ++screen->torchPresses;
        });
        view->addSubview(s->torchButton);
    }
    s->helpButton = LKButton::buttonWithFrameButtonType(Rect(w - 5 - b, 5, b, b), 4);
    view->addSubview(s->helpButton);
    s->manager = std::make_shared<LMHintBubbleManager>();
    s->manager->presentingViewController = s->controller;
    s->manager->setHelpButton(s->helpButton);
    // Comes after the buttons are placed because their frames are read here. Without a torch the
    // pointer is null and its hint is left out.
    s->manager->setBubbleDefs(LMTrackingHintDefinitions({view, s->helpButton, s->contentButton, s->torchButton}));
    return s;
}
