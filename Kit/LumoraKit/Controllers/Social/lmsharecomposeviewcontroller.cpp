/*
 * Builds the share screen when its view loads and passes the user's choice to the delegate.
 * "Share" locks the button, closes the keyboard and shows the darkener before the text goes out;
 * the back arrow only ends editing and cancels. The darkener is lifted again as the screen
 * disappears. Button handlers hold the controller weakly, since it owns the buttons and strong
 * references would form a cycle.
 */
#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"

#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/ui/formcontrols.h"

using namespace platform::ui;

LMShareComposeViewController::LMShareComposeViewController() = default;

LMShareComposeViewController::~LMShareComposeViewController() = default;

void LMShareComposeViewController::viewDidLoad() {
    // The bar as the log-in screen dresses it: a title view, a back arrow, and an empty button for balance.
    std::weak_ptr<LMShareComposeViewController> weak =
        std::static_pointer_cast<LMShareComposeViewController>(shared_from_this());
    auto bar = LMComposeBar::dress(*this, {40, 40}, [weak] {
        if (auto me = weak.lock())
            me->backPressed();
    });
    m_titleView = bar.titleView;
    m_backButton = bar.backButton;

    auto& root = view();
    root->setBackgroundColor(LKColor::tableCellBackgroundColor());
    const float width = root->bounds().width();

    // On a 320-point screen the text view is 300 wide and ends at y 140; the button below starts
    // at y 155 and spans x 80 to 240.
    m_textView = std::make_shared<TextView>(Rect{10, 20, width - 20, 120});
    m_textView->font = LKFont::textFieldFont();
    m_textView->textColor = Color::black();
    m_textView->setBorder(1, Color::lightGray());
    // defaultText is read only here, so a change after loading does not reach the text view.
    m_textView->setText(defaultText);
    root->addSubview(m_textView);

    m_doneButton = std::make_shared<LKTextButton>(Rect{width / 4, 155, width / 2, 40});
    m_doneButton->setText(LMLocalizedString("Share"));
    m_doneButton->addTarget(ControlEventTouchUpInside, [weak](Control&) {
        if (auto me = weak.lock())
            me->sharePressed();
    });
    root->addSubview(m_doneButton);

    // Added last, so it lies over the text view and the button.
    m_loadingView = std::make_shared<Darkener>(root->bounds());
    m_loadingView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_loadingView->setIsShowing(false);
    root->addSubview(m_loadingView);
}

void LMShareComposeViewController::viewWillAppear(bool) { LMComposeBar::applyBarStyle(*this); }

void LMShareComposeViewController::sharePressed() {
    // Disabled before the delegate is called, so a second tap cannot send the text twice.
    m_doneButton->setEnabled(false);
    TextField::endEditingIn(*view());
    m_loadingView->setIsShowingAnimated(true, true);
    // The local copy keeps the delegate alive through the call, even if the call makes the screen
    // let go of it.
    if (auto d = delegate)
        d->continueWithText(m_textView->text());
}

void LMShareComposeViewController::backPressed() {
    TextField::endEditingIn(*view());
    if (auto d = delegate)
        d->cancel();
}

void LMShareComposeViewController::viewWillDisappear(bool animated) {
    // Null when the view was never loaded.
    if (m_loadingView)
        m_loadingView->setIsShowingAnimated(false, animated);
}
