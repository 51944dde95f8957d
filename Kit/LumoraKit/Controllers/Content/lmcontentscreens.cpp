/*
 * Builds a plain page in code (title, note and Close button) and turns a press of that button into
 * finish(), which a subclass defines; the search page answers it by telling its delegate. The
 * button exists once loadView has run, so closeButton() loads the view before handing it out.
 */
#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using platform::ui::Rect;

void LMContentPlaceholderController::loadView() {
    const Rect screen = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<platform::ui::View>(screen);
    root->setAutoresizingMask(platform::ui::FlexibleWidth | platform::ui::FlexibleHeight);
    auto titleLabel = std::make_shared<platform::ui::Label>(Rect{20, 80, screen.width() - 40, 30});
    titleLabel->setFont(platform::ui::Font::boldSystemFontOfSize(22));
    titleLabel->setTextColor(LKColor::themeColour());
    titleLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    // The title is read once here, so it must be set before the view loads; a later change does
    // not reach the label.
    titleLabel->setText(title());
    root->addSubview(titleLabel);
    auto note = std::make_shared<platform::ui::Label>(Rect{20, 120, screen.width() - 40, 44});
    note->setFont(platform::ui::Font::systemFontOfSize(14));
    note->setTextColor(platform::ui::Color::white(0.35f));
    note->setTextAlignment(platform::ui::TextAlignment::Center);
    note->setNumberOfLines(2);
    note->setText(LMLocalizedString("This screen is not available yet."));
    root->addSubview(note);
    m_closeButton = std::make_shared<platform::ui::Button>(Rect{screen.width() / 2 - 50, 180, 100, 36});
    m_closeButton->setTitle(LMLocalizedString("Close"), platform::ui::ControlStateNormal);
    m_closeButton->setTitleColor(LKColor::themeColour(), platform::ui::ControlStateNormal);
    // The page keeps the button and the button keeps this closure, so a strong pointer here would
    // make a cycle that never frees the page.
    std::weak_ptr<platform::ui::ViewController> weakSelf = shared_from_this();
    m_closeButton->addTarget(platform::ui::ControlEventTouchUpInside, [weakSelf](platform::ui::Control&) {
        if (auto self = std::static_pointer_cast<LMContentPlaceholderController>(weakSelf.lock()))
            self->finish();
    });
    root->addSubview(m_closeButton);
    setView(root);
}

const std::shared_ptr<platform::ui::Button>& LMContentPlaceholderController::closeButton() {
    view();
    return m_closeButton;
}

void LMFindViewController::finish() {
    // With the delegate unset or gone, the press ends here without effect.
    if (auto d = delegate())
        d->findViewControllerDidFinish(*this);
}
