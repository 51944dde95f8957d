/*
 * Builds the guide's picture pages from stacked views sized mainly by the page height. A class
 * name is looked up in a table of makers; the page class it leads to only hands a record of
 * picture name, divider and texts to LMFTGPicturePage, which works out the frames and wraps one
 * LMPagesContructor. Its base constructor lays down the two pictures before its own adds the text
 * parts, so the order of the addSubview calls is the stacking order.
 */
#include "Kit/LumoraKit/Controllers/Guide/lmftgpages.h"

#include <map>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/ui/window.h"

using namespace platform::ui;

// The idiom is read only once the device says it answers it, so a device that does not counts as
// no tablet. On these pages the result changes the fonts, not the frames.
bool LMFTGIsTablet() {
    const Device& device = Device::current();
    return device.answersUserInterfaceIdiom() && device.userInterfaceIdiom() == 1;
}

// ----- LMDrawLine

LMDrawLine::LMDrawLine(Rect frame) : View(frame) { setBackgroundColor(Color::clear()); }

void LMDrawLine::drawRect(GraphicsContext& context, const Rect&) {
    context.setStrokeColor(Color::white(1, 0.65f));
    context.setLineWidth(2);
    context.strokeLine({0, 0}, {bounds().width(), 0});
}

// ----- LMBasicPagesConstructor

std::shared_ptr<Image> LMBasicPagesConstructor::backgroundImage(const std::string& name) {
    return LMResourceManager::imageNamed("background_" + name + ".jpg");
}
std::shared_ptr<Image> LMBasicPagesConstructor::foregroundImage(const std::string& name) {
    return LMResourceManager::imageNamed("foreground_" + name + ".png");
}
std::shared_ptr<Image> LMBasicPagesConstructor::iconImage(const std::string& name) {
    return LMResourceManager::imageNamed("icon_" + name + "_page.png");
}

LMBasicPagesConstructor::LMBasicPagesConstructor(Rect frame, const std::string& backgroundName, Rect foregroundFrame,
                                                 const std::string& foregroundName)
    : View(frame) {
    // Takes only the size of frame, since subviews are placed in this view's own coordinates: a
    // page standing at x = 640 still needs its background at 0.
    m_backgroundView = std::make_shared<ImageView>(Rect{0, 0, frame.width(), frame.height()}, backgroundImage(backgroundName));
    m_backgroundView->setContentMode(ContentMode::ScaleAspectFill);
    // Aspect fill can make the picture larger than its view; unclipped, the overflow could show on
    // the neighbouring page.
    m_backgroundView->setClipsToBounds(true);
    m_backgroundView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_backgroundView);
    m_foregroundView = std::make_shared<ImageView>(foregroundFrame, foregroundImage(foregroundName));
    m_foregroundView->setContentMode(ContentMode::ScaleAspectFill);
    m_foregroundView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(m_foregroundView);
}

std::shared_ptr<LMBasicPagesConstructor> LMBasicPagesConstructor::viewWithFrameBackgroundNameForegroundFrameForegroundName(
    Rect frame, const std::string& backgroundName, Rect foregroundFrame, const std::string& foregroundName) {
    return std::make_shared<LMBasicPagesConstructor>(frame, backgroundName, foregroundFrame, foregroundName);
}

// ----- LMPagesContructor

Rect LMPagesContructor::backgroundFrameRelativeToFrame(Rect frame) { return {0, 0, frame.width(), frame.height()}; }

// The origin of frame is ignored and its width only centres the result. For 320 x 568, divider 1
// gives (0, 35.5, 320, 568), and divider 1.5 about (53.3, 35.5, 213.3, 378.7). The divider must
// not be 0.
Rect LMPagesContructor::foregroundFrameRelativeToFrameUsingXDivider(Rect frame, float divider) {
    const float W = frame.width(), H = frame.height();
    const float w = H / 1.775f / divider;
    return {(W - w) / 2, H / 16, w, H / divider};
}

LMPagesContructor::LMPagesContructor(Rect frame, const std::string& backgroundName, Rect foregroundFrame,
                                     const std::string& foregroundName, const std::string& iconName,
                                     const std::string& title, const std::string& description)
    : LMBasicPagesConstructor(frame, backgroundName, foregroundFrame, foregroundName) {
    const float W = frame.width(), H = frame.height();
    // c and h, the container's width and height, are the units for the parts below. At 320 x 568
    // they are about 266.7 and 71, so box spans y from 440.2 to 511.2, above the guide's dots,
    // which start at 532.5 on such a screen.
    const float c = H / 1.775f / 12 * 10, h = H / 8;
    const Rect box{(W - c) / 2, 6.2f * h, c, h};
    const bool tablet = LMFTGIsTablet();

    m_textContainer = std::make_shared<ImageView>(box, LMResourceManager::imageNamed("text_container.png"));
    m_textContainer->setContentMode(ContentMode::ScaleAspectFill);
    addSubview(m_textContainer);
    if (!iconName.empty()) {
        // Starts 0.15 c in from the right edge and is 0.1 c wide, leaving a margin of 0.05 c,
        // about 13.3 at c = 266.7.
        m_iconView = std::make_shared<ImageView>(Rect{box.maxX() - 0.15f * c, box.y() + h / 12, c / 10, h / 10},
                                                 iconImage(iconName));
        addSubview(m_iconView);
    }
    m_rule = std::make_shared<LMDrawLine>(Rect{box.x() + c / 32, box.y() + h / 2.8f, c - c / 16, 2});
    addSubview(m_rule);

    // The frame begins 3h / 32 above the box and is h / 2 tall, so its middle lies 5h / 32 below
    // the box's top: about 11 at h = 71, over the rule at 25.4.
    m_titleLabel = std::make_shared<Label>(Rect{box.x() + c / 32, box.y() - 3 * h / 32, c - c / 8, h / 2});
    m_titleLabel->setFont(tablet ? LKFont::ftgiPadTitleFont() : LKFont::ftgiPhoneTitleFont());
    m_titleLabel->setTextColor(LKColor::sectionSegmentedControlSelectedGradientBottomColor());
    m_titleLabel->setBackgroundColor(Color::clear());
    m_titleLabel->setText(title);
    addSubview(m_titleLabel);

    // Moving the rule takes the description along; the title and the icon are placed from box and
    // would stay.
    const Rect rule = m_rule->frame();
    m_descriptionLabel = std::make_shared<Label>(Rect{rule.x(), rule.maxY(), c - c / 16, h / 1.5f});
    m_descriptionLabel->setNumberOfLines(0);
    m_descriptionLabel->setLineBreakMode(LineBreakMode::WordWrap);
    m_descriptionLabel->setFont(tablet ? LKFont::ftgiPadDescriptionFont() : LKFont::ftgiPhoneDescriptionFont());
    m_descriptionLabel->setTextColor(Color::white(1, 0.4f));
    m_descriptionLabel->setBackgroundColor(Color::clear());
    m_descriptionLabel->setText(description);
    addSubview(m_descriptionLabel);
}

std::shared_ptr<LMPagesContructor>
LMPagesContructor::viewWithFrameBackgroundNameForegroundFrameForegroundNameIconNameTitleDescription(
    Rect frame, const std::string& backgroundName, Rect foregroundFrame, const std::string& foregroundName,
    const std::string& iconName, const std::string& title, const std::string& description) {
    return std::make_shared<LMPagesContructor>(frame, backgroundName, foregroundFrame, foregroundName, iconName, title,
                                               description);
}

// ----- the picture pages

LMFTGPicturePage::LMFTGPicturePage(Rect frame, const Content& content) : View(frame) {
    Rect foreground = LMPagesContructor::foregroundFrameRelativeToFrameUsingXDivider(frame, content.xDivider);
    foreground.origin.x += content.foregroundShiftX;
    // One picture name serves the background, foreground and icon files. The page view gets a
    // frame at (0, 0), because with the page's own x it would be offset twice, once by the page
    // and once by itself.
    m_pageView = LMPagesContructor::viewWithFrameBackgroundNameForegroundFrameForegroundNameIconNameTitleDescription(
        LMPagesContructor::backgroundFrameRelativeToFrame(frame), content.pictureName, foreground, content.pictureName,
        content.hasIcon ? content.pictureName : std::string(), content.title, content.description);
    addSubview(m_pageView);
}

// These texts are the guide's own and are not looked up in the string table.
LMFTGFirstPage::LMFTGFirstPage(Rect frame)
    : LMFTGPicturePage(frame, {"welcome", 1.0f, -10, false, "Welcome to Lumora", "Swipe left for tutorial"}) {}
LMFTGSecondPage::LMFTGSecondPage(Rect frame)
    : LMFTGPicturePage(frame, {"identify", 1.5f, 0, true, "Identify", "Look out for these icons"}) {}
LMFTGThirdPage::LMFTGThirdPage(Rect frame)
    : LMFTGPicturePage(frame, {"viewfinder", 1.5f, 0, true, "Experience", "Point view finder at images, objects or locations"}) {}
LMFTGFourthPage::LMFTGFourthPage(Rect frame)
    : LMFTGPicturePage(frame, {"follow", 1.5f, 0, true, "Follow", "Unlock content by following channels"}) {}
LMFTGFifthPage::LMFTGFifthPage(Rect frame)
    : LMFTGPicturePage(frame, {"create", 1.5f, 0, true, "Create & Share", "Create and share your own experiences"}) {}

std::shared_ptr<View> LMFTGPageWithClassName(const std::string& className, Rect frame) {
    using Maker = std::shared_ptr<View> (*)(Rect);
    // Built once, on the first call. The lambdas state their return type because a function
    // returning a pointer to the derived page would not convert to Maker; being plain function
    // pointers, they cannot capture either.
    static const std::map<std::string, Maker> makers = {
        {"LMFTGFirstPage", [](Rect f) -> std::shared_ptr<View> { return std::make_shared<LMFTGFirstPage>(f); }},
        {"LMFTGSecondPage", [](Rect f) -> std::shared_ptr<View> { return std::make_shared<LMFTGSecondPage>(f); }},
        {"LMFTGThirdPage", [](Rect f) -> std::shared_ptr<View> { return std::make_shared<LMFTGThirdPage>(f); }},
        {"LMFTGFourthPage", [](Rect f) -> std::shared_ptr<View> { return std::make_shared<LMFTGFourthPage>(f); }},
        {"LMFTGFifthPage", [](Rect f) -> std::shared_ptr<View> { return std::make_shared<LMFTGFifthPage>(f); }},
    };
    const auto found = makers.find(className);
    // Callers must check for null; the guide's loop skips such a name.
    return found == makers.end() ? nullptr : found->second(frame);
}
