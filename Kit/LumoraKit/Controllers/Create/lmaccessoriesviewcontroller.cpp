#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"

using platform::ui::Rect;

void LMAccessoriesViewController::loadView() {
    const Rect screen = platform::ui::Screen::main().bounds();
    auto root = std::make_shared<platform::ui::View>(screen);
    root->setBackgroundColor(platform::ui::Color::whiteColor());
    auto note = std::make_shared<platform::ui::Label>(Rect{20, 100, screen.width() - 40, 44});
    note->setTextAlignment(platform::ui::TextAlignment::Center);
    note->setNumberOfLines(2);
    note->setText(LMLocalizedString("Creating a Nimbo is not available yet."));
    root->addSubview(note);
    m_closeButton = std::make_shared<platform::ui::Button>(Rect{screen.width() / 2 - 50, 160, 100, 36});
    m_closeButton->setTitle(LMLocalizedString("Close"), platform::ui::ControlStateNormal);
    m_closeButton->setTitleColor(LKColor::themeColour(), platform::ui::ControlStateNormal);
    std::weak_ptr<platform::ui::ViewController> weakSelf = shared_from_this();
    m_closeButton->addTarget(platform::ui::ControlEventTouchUpInside, [weakSelf](platform::ui::Control&) {
        if (auto self = std::static_pointer_cast<LMAccessoriesViewController>(weakSelf.lock()))
            self->finishWithResult(1);
    });
    root->addSubview(m_closeButton);
    setView(root);
}

const std::shared_ptr<platform::ui::Button>& LMAccessoriesViewController::closeButton() {
    view();
    return m_closeButton;
}

void LMAccessoriesViewController::finishWithResult(int result) {
    if (auto d = delegate())
        d->accessoriesViewControllerDidFinishWithResult(*this, result);
}
