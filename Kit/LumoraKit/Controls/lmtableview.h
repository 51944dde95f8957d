/*
 * Declares a list view that wraps a platform table, the rows shown in it and a status view for it.
 * Screens implement the data source and delegate and assign them; the list holds them weakly and
 * fetches rows through them. A row receives a nimbo or a channel through setNimboOrChannel, which
 * subclasses extend by calling the inherited version first or midway. Each row class supplies its
 * own reuse identifier, factory and height as statics, so code that picks a row class must take
 * all of them from that same class.
 */
#pragma once

// The list screens' pieces: the table view that forwards a simpler pair of protocols and shows fading strips when
// more rows lie above or below, the rows that show a nimbo or a channel, and the spinner with a status text for
// empty or loading lists.

#include <memory>
#include <variant>

#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/scrollview.h"

class LMTableView;

// Supplies counts and cells. All three methods are pure, so an implementer has to answer each of
// them; without a source the list reports no sections and no rows.
class LMTableViewDataSource {
public:
    virtual ~LMTableViewDataSource() = default;
    // The only question that also passes the inner platform table along.
    virtual int tableViewNumberOfSectionsInTableView(LMTableView&, platform::ui::TableView&) = 0;
    virtual int tableViewNumberOfRowsInSection(LMTableView&, int section) = 0;
    virtual std::shared_ptr<platform::ui::TableViewCell> tableViewCellForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) = 0;
};

// The height has to be given, while selection has an empty default, so a list that does not react
// to taps can leave it out.
class LMTableViewDelegate {
public:
    virtual ~LMTableViewDelegate() = default;
    virtual float tableViewHeightForRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) = 0;
    virtual void tableViewDidSelectRowAtIndexPath(LMTableView&, const platform::ui::IndexPath&) {}
};

// Owns the inner table, the strips above it and the forwarder between them. Questions from the
// inner table arrive at the public methods below, so a subclass can step in by overriding the
// virtual ones.
class LMTableView : public platform::ui::View {
public:
    explicit LMTableView(platform::ui::Rect frame = {});
    ~LMTableView() override;
    // Weak, like the data source: the screen usually owns the list, and a strong pointer back
    // would keep both alive.
    std::weak_ptr<LMTableViewDelegate> delegate;
    std::weak_ptr<LMTableViewDataSource> datasource;
    const std::shared_ptr<platform::ui::TableView>& contentTableView() const { return m_contentTableView; }
    const std::shared_ptr<platform::ui::ImageView>& topFader() const { return m_topFader; }
    const std::shared_ptr<platform::ui::ImageView>& bottomFader() const { return m_bottomFader; }

    void reloadData();
    void layoutSubviews() override;

    // The inner table's questions, answered by forwarding.
    int numberOfSectionsInTableView();
    int numberOfRowsInSection(int section);
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(const platform::ui::IndexPath& path);
    float heightForRowAtIndexPath(const platform::ui::IndexPath& path);
    virtual void didSelectRowAtIndexPath(const platform::ui::IndexPath& path);
    // An override that does not call this version loses the hiding of the strips while scrolling.
    virtual void scrollViewDidScroll(platform::ui::ScrollView& scrollView);
    // Does nothing here; it is a hook for subclasses, already wired to the inner table.
    virtual void scrollViewDidEndDecelerating(platform::ui::ScrollView&) {}
    // This is where the strips are switched on, so an override should call it as well.
    virtual void willDisplayCellForRowAtIndexPath(platform::ui::TableViewCell& cell, const platform::ui::IndexPath& path);

private:
    // Defined in the source file, which keeps the platform table's protocols out of this class's
    // interface.
    struct Forwarder;
    std::shared_ptr<Forwarder> m_forwarder;
    std::shared_ptr<platform::ui::TableView> m_contentTableView;
    std::shared_ptr<platform::ui::ImageView> m_topFader;
    std::shared_ptr<platform::ui::ImageView> m_bottomFader;
};

// The basic row: picture, name and arrow on a rounded base view. The variant decides what is
// shown, and an empty one gives a blank row.
class LMTableViewCell : public platform::ui::TableViewCell {
public:
    using Object = std::variant<std::monostate, std::shared_ptr<LKNimbo>, std::shared_ptr<LKChannel>>;
    // The default height equals heightForCell(), and the default identifier is this class's own;
    // the larger rows repeat the pattern with their values.
    explicit LMTableViewCell(platform::ui::Rect frame = {0, 0, 320, 60}, const std::string& reuseIdentifier = cellID());
    // Static and so not virtual: it is chosen by the class named in the call, not by the kind of
    // cell at hand.
    static std::string cellID() { return "LMTableViewCell"; }
    static std::shared_ptr<LMTableViewCell> cell() { return std::make_shared<LMTableViewCell>(); }
    static float heightForCell() { return 60; }

    const std::shared_ptr<LMRoundedView>& iconImageView() const { return m_iconImageView; }
    const std::shared_ptr<platform::ui::ImageView>& iconContent() const { return m_iconContent; }
    const std::shared_ptr<platform::ui::Label>& nameLabel() const { return m_nameLabel; }
    const std::shared_ptr<platform::ui::ImageView>& arrowImageView() const { return m_arrowImageView; }
    const std::shared_ptr<platform::ui::View>& baseView() const { return m_baseView; }
    const Object& nimboOrChannel() const { return m_object; }
    // The one entry point for content. setNimbo and setChannel both lead here, so an override sees
    // every change of object.
    virtual void setNimboOrChannel(Object object);
    std::shared_ptr<LKNimbo> nimbo() const;
    std::shared_ptr<LKChannel> channel() const;
    void setNimbo(std::shared_ptr<LKNimbo> nimbo) { setNimboOrChannel(std::move(nimbo)); }
    void setChannel(std::shared_ptr<LKChannel> channel) { setNimboOrChannel(std::move(channel)); }
    bool noRoundedCorners() const { return m_noRoundedCorners; }
    void setNoRoundedCorners(bool on);
    platform::ui::EdgeInsets contentInset() const { return m_contentInset; }
    void setContentInset(const platform::ui::EdgeInsets& inset);
    void layoutSubviews() override;

protected:
    // Not virtual, so that a subclass can run this step from its own layoutSubviews and then
    // adjust the frames.
    void layoutBase();
    // Protected so that a subclass constructor can choose its starting inset without asking for
    // layout.
    platform::ui::EdgeInsets m_contentInset;

private:
    std::shared_ptr<LMRoundedView> m_iconImageView;
    std::shared_ptr<platform::ui::ImageView> m_iconContent;
    std::shared_ptr<platform::ui::Label> m_nameLabel;
    std::shared_ptr<platform::ui::ImageView> m_arrowImageView;
    std::shared_ptr<platform::ui::View> m_baseView;
    Object m_object;
    bool m_noRoundedCorners = false;
};

// Adds likes, a count for channels and the owner line, and keeps the likes current while the row
// is on an object.
class LMTableViewCellLarge : public LMTableViewCell {
public:
    explicit LMTableViewCellLarge(platform::ui::Rect frame = {0, 0, 320, 80}, const std::string& reuseIdentifier = cellID());
    // Clears the object first, which ends the observation of its likes.
    ~LMTableViewCellLarge() override;
    static std::string cellID() { return "LMTableViewCellLarge"; }
    static std::shared_ptr<LMTableViewCellLarge> cell() { return std::make_shared<LMTableViewCellLarge>(); }
    static float heightForCell() { return 80; }
    const std::shared_ptr<LMLikesLabel>& likesLabel() const { return m_likesLabel; }
    const std::shared_ptr<LKChannelCountLabel>& countLabel() const { return m_countLabel; }
    const std::shared_ptr<LMChannelByLabel>& byLabel() const { return m_byLabel; }
    void setNimboOrChannel(Object object) override;
    void layoutSubviews() override;

protected:
    void layoutLarge();

private:
    // Follows the held object's "likeDetails": exactly one object at a time.
    void observeLikes();
    void stopObservingLikes();
    void showLikes();
    std::shared_ptr<platform::KeyValueObservable> m_observed;
    // Meaningful only together with m_observed; both are set and reset as a pair.
    platform::KeyValueObservable::ObserverId m_likesObserver = 0;
    std::shared_ptr<LMLikesLabel> m_likesLabel;
    std::shared_ptr<LKChannelCountLabel> m_countLabel;
    std::shared_ptr<LMChannelByLabel> m_byLabel;
};

// A lower variant of the large row: one line of name, likes and count below it, no owner line, and
// an arrow for channels only.
class LMMyTableViewCell : public LMTableViewCellLarge {
public:
    // Back to the 60 height of the basic row, although it derives from the 80 high one.
    explicit LMMyTableViewCell(platform::ui::Rect frame = {0, 0, 320, 60}, const std::string& reuseIdentifier = cellID());
    static std::string cellID() { return "LMMyTableViewCell"; }
    static std::shared_ptr<LMMyTableViewCell> cell() { return std::make_shared<LMMyTableViewCell>(); }
    static float heightForCell() { return 60; }
    void setNimboOrChannel(Object object) override;
    void layoutSubviews() override;
};

class LMTableActivityIndicator : public platform::ui::View {
public:
    explicit LMTableActivityIndicator(platform::ui::Rect frame = {});
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& activityIndicator() const { return m_activityIndicator; }
    const std::shared_ptr<platform::ui::Label>& label() const { return m_label; }
    std::int32_t alignment() const { return m_alignment; }
    void setAlignment(std::int32_t alignment);
    std::string text() const { return m_label->text(); }
    // An empty optional brings back the localized loading message.
    void setText(const std::optional<std::string>& text);
    int numberOfLines() const { return m_label->numberOfLines(); }
    void setNumberOfLines(int lines);
    platform::ui::Font textFont() const { return m_label->font(); }
    void setTextFont(const platform::ui::Font& font);
    platform::ui::Color textColour() const { return m_label->textColor(); }
    // Colour does not change the label's size, so unlike the font setter this needs no new layout.
    void setTextColour(const platform::ui::Color& color) { m_label->setTextColor(color); }
    void start();
    void stop();
    void layoutSubviews() override;

private:
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_activityIndicator;
    std::shared_ptr<platform::ui::Label> m_label;
    // Centred by default; 0 is left and values other than 0 and 1 are right.
    std::int32_t m_alignment = 1;
};
