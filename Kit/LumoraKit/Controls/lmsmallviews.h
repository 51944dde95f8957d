/*
 * Declares views that build on the platform's view classes and hold their labels, buttons and
 * images as shared pointers. The getters return const references to those pointers, so an owner
 * can restyle a part but not replace it through them. Placement is done in layoutSubviews and
 * painting in drawRect, the overrides the UI framework calls. Channel and likes data come in as
 * small optional structs, so whoever owns the model object converts it first and these views need
 * no model class.
 */
#pragma once

// Small views the screens share: the background rule, the guest's blocked-feature panel and alert, gradient and
// bread-crumb views, the "by" and likes labels, the rounded view and the navigation title.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "platform/ui/controls.h"

class LMBackgroundView : public platform::ui::View {
public:
    explicit LMBackgroundView(platform::ui::Rect frame = {});
    float offset() const { return m_offset; }
    // Stores the value and nothing more: no redraw is requested here.
    void setOffset(float offset) { m_offset = offset; }
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    float m_offset = 0;
};

class LMBlockFeaturedView;

class LMBlockFeaturedViewDelegate {
public:
    virtual ~LMBlockFeaturedViewDelegate() = default;
    virtual void registerButtonPressedInBlockFeaturedView(LMBlockFeaturedView& view) = 0;
};

class LMBlockFeaturedView : public platform::ui::View {
public:
    explicit LMBlockFeaturedView(platform::ui::Rect frame = {});
    // Held weakly, so the view does not keep its delegate alive; whoever sets it must own the
    // object for as long as calls are wanted.
    std::weak_ptr<LMBlockFeaturedViewDelegate> delegate;
    float padding = 10;
    std::string text() const { return m_registerLabel->text(); }
    // The text lives in the label alone. Reading it back through text() therefore also shows
    // changes made directly on registerLabel().
    void setText(const std::string& text) { m_registerLabel->setText(text); }
    const std::shared_ptr<LKTextIconButton>& registerButton() const { return m_registerButton; }
    const std::shared_ptr<platform::ui::Label>& registerLabel() const { return m_registerLabel; }
    void layoutSubviews() override;
    void buttonPressed();

private:
    std::shared_ptr<LKTextIconButton> m_registerButton;
    std::shared_ptr<platform::ui::Label> m_registerLabel;
};

class LMBlockFeatureAlertView : public LMAlertView {
public:
    using LMAlertView::LMAlertView;
    // 0: a channel's privacy, 1: sharing.
    static std::string titleForType(int type);
    // Takes the same type numbers as titleForType. The delegate is passed weakly, so the caller
    // has to keep it alive.
    static std::shared_ptr<LMBlockFeatureAlertView> alertViewWithTypeAndDelegate(int type, std::weak_ptr<LMAlertViewDelegate> delegate);
};

class LMGradientView : public platform::ui::GradientView {
public:
    using GradientView::GradientView;
};

class LMBreadCrumbView : public LMGradientView {
public:
    explicit LMBreadCrumbView(std::shared_ptr<platform::ui::Image> image);
    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title);
    const std::shared_ptr<platform::ui::Label>& nameLabel() const { return m_nameLabel; }
    const std::shared_ptr<platform::ui::ImageView>& breadCrumb() const { return m_breadCrumb; }
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::Label> m_nameLabel;
    std::shared_ptr<platform::ui::ImageView> m_breadCrumb;
    // Kept apart from the label: title() returns this string, so text set directly on nameLabel()
    // does not show up there.
    std::string m_title;
};

// What the by-label needs of a channel until the channel model lands with the data layer.
struct LMChannelByInfo {
    bool isMyChannel = false;
    // The table cells pass an empty string here when the channel has no owner.
    std::string owner;
};

class LMChannelByLabel : public platform::ui::View {
public:
    explicit LMChannelByLabel(platform::ui::Rect frame = {});
    // An empty optional stands for having no channel. Rows use it when a nimbo belongs to no
    // channel.
    void setChannel(std::optional<LMChannelByInfo> channel);
    const std::optional<LMChannelByInfo>& channel() const { return m_channel; }
    float byOwnerSpacing() const;
    // Being const, it can be asked for a size without a layout pass; the large table cell does so
    // to find where the label must start to end at the bottom margin.
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    void layoutSubviews() override;
    const std::shared_ptr<platform::ui::Label>& byLabel() const { return m_byLabel; }
    const std::shared_ptr<platform::ui::Label>& ownerLabel() const { return m_ownerLabel; }

private:
    std::shared_ptr<platform::ui::Label> m_byLabel;
    std::shared_ptr<platform::ui::Label> m_ownerLabel;
    std::optional<LMChannelByInfo> m_channel;
};

// What the likes label needs of a channel's like details.
struct LMLikeDetailsInfo {
    int numberOfLikes = 0;
};

class LMLikesLabel : public platform::ui::Label {
public:
    explicit LMLikesLabel(platform::ui::Rect frame = {});
    void setLikeDetails(std::optional<LMLikeDetailsInfo> details);

private:
    std::optional<LMLikeDetailsInfo> m_details;
};

class LMRoundedView : public platform::ui::View {
public:
    // Top-left, top-right, bottom-left, bottom-right.
    using Radii = std::array<float, 4>;
    explicit LMRoundedView(platform::ui::Rect frame = {});
    const std::shared_ptr<platform::ui::View>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<platform::ui::View> view);
    const Radii& cornerRadii() const { return m_radii; }
    // Only stores the four values, in the order given for Radii. setCornerRadius is a separate
    // function, and is the one the table cells and the gallery call.
    void setCornerRadii(const Radii& radii) { m_radii = radii; }
    void setCornerRadius(const Radii& radii);
    // The mask's outline for a rectangle: arcs through each corner with its own radius.
    static platform::ui::Path maskPath(const platform::ui::Rect& rect, const Radii& radii);
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    std::shared_ptr<platform::ui::View> m_contentView;
    Radii m_radii{};
    platform::ui::Rect m_maskRect;
    // Starts at -1, which no real radius has, while m_radii starts at 0. The two sets therefore
    // differ until mask radii are recorded, even for a view whose corners are all square.
    Radii m_maskRadii{-1, -1, -1, -1};
};

class LMTitleView : public platform::ui::View {
public:
    explicit LMTitleView(platform::ui::Rect frame = {});
    // Read from the label, so the view holds no second copy of the title.
    std::string title() const { return m_titleLabel->text(); }
    void setTitle(const std::string& title);
    const std::shared_ptr<LMTickerTapeLabel>& tickerTapeLabel() const { return m_ticker; }
    const std::shared_ptr<platform::ui::Label>& titleLabel() const { return m_titleLabel; }
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::Label> m_titleLabel;
    std::shared_ptr<LMTickerTapeLabel> m_ticker;
};
