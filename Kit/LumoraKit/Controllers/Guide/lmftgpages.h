#pragma once

// The first-time guide's picture pages: a page view of a background and a foreground picture, the same with a
// text container (title, rule, description, optional icon), the rule itself, and the five pages, made by class
// name. Every frame scales with the page it is built for. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

// One horizontal rule, 2 points wide, in white at 0.65, along the top edge of its bounds.
class LMDrawLine : public platform::ui::View {
public:
    explicit LMDrawLine(platform::ui::Rect frame = {});
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;
};

// A page view of two pictures: the background over the whole frame, the foreground at its own frame.
class LMBasicPagesConstructor : public platform::ui::View {
public:
    LMBasicPagesConstructor(platform::ui::Rect frame, const std::string& backgroundName,
                            platform::ui::Rect foregroundFrame, const std::string& foregroundName);
    static std::shared_ptr<LMBasicPagesConstructor> viewWithFrameBackgroundNameForegroundFrameForegroundName(
        platform::ui::Rect frame, const std::string& backgroundName, platform::ui::Rect foregroundFrame,
        const std::string& foregroundName);
    // "background_<name>.jpg", "foreground_<name>.png", "icon_<name>_page.png" of the kit's resources.
    static std::shared_ptr<platform::ui::Image> backgroundImage(const std::string& name);
    static std::shared_ptr<platform::ui::Image> foregroundImage(const std::string& name);
    static std::shared_ptr<platform::ui::Image> iconImage(const std::string& name);

    const std::shared_ptr<platform::ui::ImageView>& backgroundView() const { return m_backgroundView; }
    const std::shared_ptr<platform::ui::ImageView>& foregroundView() const { return m_foregroundView; }

private:
    std::shared_ptr<platform::ui::ImageView> m_backgroundView;
    std::shared_ptr<platform::ui::ImageView> m_foregroundView;
};

// A page view with a text container under the pictures: title, rule, description and, when named, an icon.
class LMPagesContructor : public LMBasicPagesConstructor {
public:
    LMPagesContructor(platform::ui::Rect frame, const std::string& backgroundName, platform::ui::Rect foregroundFrame,
                      const std::string& foregroundName, const std::string& iconName, const std::string& title,
                      const std::string& description);
    static std::shared_ptr<LMPagesContructor> viewWithFrameBackgroundNameForegroundFrameForegroundNameIconNameTitleDescription(
        platform::ui::Rect frame, const std::string& backgroundName, platform::ui::Rect foregroundFrame,
        const std::string& foregroundName, const std::string& iconName, const std::string& title,
        const std::string& description);

    // (0, 0, width, height) of frame.
    static platform::ui::Rect backgroundFrameRelativeToFrame(platform::ui::Rect frame);
    // w = H / 1.775 / divider wide, H / divider high, centred across, H / 16 from the top.
    static platform::ui::Rect foregroundFrameRelativeToFrameUsingXDivider(platform::ui::Rect frame, float divider);

    const std::shared_ptr<platform::ui::ImageView>& textContainer() const { return m_textContainer; }
    // Null when the page has no icon.
    const std::shared_ptr<platform::ui::ImageView>& iconView() const { return m_iconView; }
    const std::shared_ptr<LMDrawLine>& rule() const { return m_rule; }
    const std::shared_ptr<platform::ui::Label>& titleLabel() const { return m_titleLabel; }
    const std::shared_ptr<platform::ui::Label>& descriptionLabel() const { return m_descriptionLabel; }

private:
    std::shared_ptr<platform::ui::ImageView> m_textContainer;
    std::shared_ptr<platform::ui::ImageView> m_iconView;
    std::shared_ptr<LMDrawLine> m_rule;
    std::shared_ptr<platform::ui::Label> m_titleLabel;
    std::shared_ptr<platform::ui::Label> m_descriptionLabel;
};

// The five picture pages; each holds the one page view its picture name, divider, title and description make.
class LMFTGPicturePage : public platform::ui::View {
public:
    struct Content {
        std::string pictureName;
        float xDivider;
        float foregroundShiftX; // points the foreground moves to the right (negative: left)
        bool hasIcon;
        std::string title;
        std::string description;
    };
    LMFTGPicturePage(platform::ui::Rect frame, const Content& content);
    const std::shared_ptr<LMPagesContructor>& pageView() const { return m_pageView; }

private:
    std::shared_ptr<LMPagesContructor> m_pageView;
};

class LMFTGFirstPage : public LMFTGPicturePage {
public:
    explicit LMFTGFirstPage(platform::ui::Rect frame);
};
class LMFTGSecondPage : public LMFTGPicturePage {
public:
    explicit LMFTGSecondPage(platform::ui::Rect frame);
};
class LMFTGThirdPage : public LMFTGPicturePage {
public:
    explicit LMFTGThirdPage(platform::ui::Rect frame);
};
class LMFTGFourthPage : public LMFTGPicturePage {
public:
    explicit LMFTGFourthPage(platform::ui::Rect frame);
};
class LMFTGFifthPage : public LMFTGPicturePage {
public:
    explicit LMFTGFifthPage(platform::ui::Rect frame);
};

// A page view class made by its name ("LMFTGFirstPage" ... "LMFTGFifthPage") at a frame; null for a name that
// names no page.
std::shared_ptr<platform::ui::View> LMFTGPageWithClassName(const std::string& className, platform::ui::Rect frame);

// Whether the device counts as a tablet (it answers its idiom, and the idiom is the pad's).
bool LMFTGIsTablet();
