/*
 * Implements the list view, its rows and the loading indicator. The inner platform table asks a
 * forwarder, which passes each question to the owning view, and that view asks its weakly held
 * data source or delegate, with fallbacks when there is none. Scrolling and the display of rows
 * also switch the two fading strips on and off. Rows take a nimbo or a channel in one variant and
 * fill their labels from it; the large row also observes the object's likes. Layout is split into
 * plain functions, layoutBase and layoutLarge, which each subclass runs first and then adjusts.
 */
#include "Kit/LumoraKit/Controls/lmtableview.h"

#include <cmath>

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

using namespace platform::ui;

// ----- LMTableView

// The inner table's data source and delegate: hands every question to the view that owns it.
struct LMTableView::Forwarder : TableViewDataSource, TableViewDelegate {
    // Keeps a raw pointer back to the view. The view owns the forwarder, so a shared pointer here
    // would form a cycle and neither would be freed.
    explicit Forwarder(LMTableView* owner) : owner(owner) {}
    LMTableView* owner;
    int numberOfSectionsInTableView(TableView&) override { return owner->numberOfSectionsInTableView(); }
    int tableViewNumberOfRowsInSection(TableView&, int section) override { return owner->numberOfRowsInSection(section); }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView&, const IndexPath& path) override {
        return owner->cellForRowAtIndexPath(path);
    }
    float tableViewHeightForRowAtIndexPath(TableView&, const IndexPath& path) override { return owner->heightForRowAtIndexPath(path); }
    void tableViewWillDisplayCellForRowAtIndexPath(TableView&, TableViewCell& cell, const IndexPath& path) override {
        owner->willDisplayCellForRowAtIndexPath(cell, path);
    }
    void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& path) override { owner->didSelectRowAtIndexPath(path); }
};

LMTableView::LMTableView(Rect frame) : View(frame) {
    setBackgroundColor(Color::clear());
    m_topFader = std::make_shared<ImageView>(Rect{}, LMResourceManager::imageNamed("GradientOverlay_Top.png"));
    m_bottomFader = std::make_shared<ImageView>(Rect{}, LMResourceManager::imageNamed("GradientOverlay_Bottom.png"));
    // Both strips start hidden; they appear only once rows or scrolling show that there is more to
    // see.
    for (auto& fader : {m_topFader, m_bottomFader}) {
        fader->setBackgroundColor(Color::clear());
        fader->setHidden(true);
        addSubview(fader);
    }
    m_topFader->setAutoresizingMask(FlexibleWidth | FlexibleBottomMargin);
    m_bottomFader->setAutoresizingMask(FlexibleWidth | FlexibleTopMargin);
    m_contentTableView = std::make_shared<TableView>(Rect{0, 0, frame.width(), frame.height()});
    m_contentTableView->setBackgroundColor(Color::clear());
    m_contentTableView->separatorColor = Color::clear();
    m_contentTableView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_forwarder = std::make_shared<Forwarder>(this);
    m_contentTableView->dataSource = m_forwarder;
    m_contentTableView->delegate = m_forwarder;
    // The handlers capture this as a raw pointer, which is why the destructor clears them.
    m_contentTableView->didScroll = [this](ScrollView& s) { scrollViewDidScroll(s); };
    m_contentTableView->didEndDecelerating = [this](ScrollView& s) { scrollViewDidEndDecelerating(s); };
    // The strips were added earlier, so the table goes in at index 0 to lie behind them; added
    // last, it would cover them.
    insertSubviewAtIndex(m_contentTableView, 0);
    // Called from a constructor, this runs the LMTableView version even when a subclass overrides
    // it.
    layoutSubviews();
}

// The inner table is handed out as a shared pointer and may outlive this view, so the handlers
// that captured this must be removed before the view is gone.
LMTableView::~LMTableView() {
    m_contentTableView->didScroll = nullptr;
    m_contentTableView->didEndDecelerating = nullptr;
    m_forwarder->owner = nullptr;
}

void LMTableView::reloadData() { m_contentTableView->reloadData(); }

void LMTableView::layoutSubviews() {
    const Rect b = bounds();
    m_topFader->setFrame({0, 0, b.width(), 24});
    // The strip is 24 high and sits on the lower edge: in a view 400 high it starts at 376.
    m_bottomFader->setFrame({0, b.height() - 24, b.width(), 24});
    // The frame is set only when it differs, so a layout pass without a size change leaves the
    // inner table and its scrolling alone.
    if (!(m_contentTableView->frame() == Rect{0, 0, b.width(), b.height()}))
        m_contentTableView->setFrame({0, 0, b.width(), b.height()});
}

int LMTableView::numberOfSectionsInTableView() {
    // The data source is locked on each call and held for its length, so it cannot vanish midway.
    // Without one the table has no sections.
    auto source = datasource.lock();
    return source ? source->tableViewNumberOfSectionsInTableView(*this, *m_contentTableView) : 0;
}

int LMTableView::numberOfRowsInSection(int section) {
    auto source = datasource.lock();
    return source ? source->tableViewNumberOfRowsInSection(*this, section) : 0;
}

std::shared_ptr<TableViewCell> LMTableView::cellForRowAtIndexPath(const IndexPath& path) {
    auto source = datasource.lock();
    return source ? source->tableViewCellForRowAtIndexPath(*this, path) : nullptr;
}

float LMTableView::heightForRowAtIndexPath(const IndexPath& path) {
    auto d = delegate.lock();
    // Without a delegate each row is 40 high. The strip logic below uses the same answer.
    return d ? d->tableViewHeightForRowAtIndexPath(*this, path) : 40;
}

void LMTableView::didSelectRowAtIndexPath(const IndexPath& path) {
    if (auto d = delegate.lock())
        d->tableViewDidSelectRowAtIndexPath(*this, path);
}

// Switches the strips as rows come into view, counting rows in section 0 only. With a height of
// 400 and rows of 80, k is 5. Row 6 can first appear once the list has moved by more than 80, when
// row 0 is out of sight, so the top strip is shown. With 20 rows, rows 1 to 5 show the bottom
// strip and row 19 hides it.
void LMTableView::willDisplayCellForRowAtIndexPath(TableViewCell& cell, const IndexPath& path) {
    const int n = numberOfRowsInSection(0);
    const float H = m_contentTableView->frame().height();
    const float h = heightForRowAtIndexPath(path);
    // The number of whole rows that fit. The test on h avoids a division by zero when the delegate
    // gives a row no height.
    const int k = h > 0 ? static_cast<int>(H / h) : 0;
    const int r = path.row;
    if (r == 0) {
        m_topFader->setHidden(true);
    } else if (r == k + 1 && !m_contentTableView->indexPathForCell(cell)) {
        m_topFader->setHidden(false);
    } else if (k != n) {
        m_bottomFader->setHidden(r == n - 1);
    }
}

// Completes what the display of rows cannot decide. Back at the top, or pulled beyond it, the top
// strip goes. With 7 rows of 80 in a height of 400, row 6 is the last but was spent on showing the
// top strip; the bottom strip is hidden here when the offset reaches 160, as 160 + 400 = 7 * 80.
void LMTableView::scrollViewDidScroll(ScrollView& scrollView) {
    const float y = scrollView.contentOffset().y;
    if (y <= 0) {
        m_topFader->setHidden(true);
        return;
    }
    const int n = numberOfRowsInSection(0);
    // Takes the height of row 0 for every row, so the sum describes lists with rows of one height.
    // The delegate is asked for that height even when the section is empty.
    if (y + frame().height() == static_cast<float>(n) * heightForRowAtIndexPath({0, 0}))
        m_bottomFader->setHidden(true);
}

// ----- LMTableViewCell

LMTableViewCell::LMTableViewCell(Rect frame, const std::string& reuseIdentifier) : TableViewCell(frame, reuseIdentifier) {
    m_baseView = std::make_shared<View>();
    m_baseView->setBackgroundColor(LKColor::tableCellBackgroundColor());
    m_baseView->setCornerRadius(LKConfig2::tableCellCornerRadius());
    m_baseView->setClipsToBounds(true);
    addSubview(m_baseView);
    m_nameLabel = std::make_shared<Label>();
    m_nameLabel->setFont(LKFont::detailsCellTitleFont());
    m_nameLabel->setTextColor(LKColor::titleColor());
    m_nameLabel->setBackgroundColor(Color::clear());
    m_nameLabel->setLineBreakMode(LineBreakMode::WordWrap);
    // Zero lines means no limit, so a long name wraps within the label's frame.
    m_nameLabel->setNumberOfLines(0);
    m_iconImageView = std::make_shared<LMRoundedView>();
    m_iconContent = std::make_shared<ImageView>();
    m_iconContent->setClipsToBounds(true);
    // The picture goes inside the rounded view, so the corners are shaped by the wrapper and the
    // image view only has to fill it.
    m_iconImageView->setContentView(m_iconContent);
    m_arrowImageView = std::make_shared<ImageView>(Rect{0, 0, 25, 25}, LMResourceManager::imageNamed("icon_forward"));
    m_baseView->addSubview(m_nameLabel);
    m_baseView->addSubview(m_iconImageView);
    m_baseView->addSubview(m_arrowImageView);
    // Comes last because it sets radii on both the base view and the picture wrapper, which must
    // exist by then.
    setNoRoundedCorners(false);
}

// Gives null both when the variant holds another type and when it holds a null nimbo, so callers
// need one test only.
std::shared_ptr<LKNimbo> LMTableViewCell::nimbo() const {
    auto p = std::get_if<std::shared_ptr<LKNimbo>>(&m_object);
    return p ? *p : nullptr;
}

std::shared_ptr<LKChannel> LMTableViewCell::channel() const {
    auto p = std::get_if<std::shared_ptr<LKChannel>>(&m_object);
    return p ? *p : nullptr;
}

void LMTableViewCell::setNimboOrChannel(Object object) {
    // The object is stored first because nimbo() and channel() read it from the member.
    m_object = std::move(object);
    if (auto n = nimbo()) {
        m_nameLabel->setText(n->name.value_or(""));
        m_iconContent->setImage(n->thumbnail());
    } else if (auto c = channel()) {
        m_nameLabel->setText(c->name.value_or(""));
        m_iconContent->setImage(c->thumbnail());
    } else {
        // Rows are reused, so an empty or null object must wipe the name and picture left by the
        // previous one.
        m_nameLabel->setText("");
        m_iconContent->setImage(nullptr);
    }
}

void LMTableViewCell::setNoRoundedCorners(bool on) {
    m_noRoundedCorners = on;
    const float r = on ? 0 : LKConfig2::tableCellCornerRadius();
    m_baseView->setCornerRadius(r);
    // Only the two left corners are rounded, matching the base view's left edge; the picture's
    // right side meets the text and stays square.
    m_iconImageView->setCornerRadius({r, 0, r, 0});
}

void LMTableViewCell::setContentInset(const EdgeInsets& inset) {
    m_contentInset = inset;
    setNeedsLayout();
}

// Lays out picture, name and arrow from left to right. For a 320 by 60 cell without inset, the
// picture is 90 wide, the name starts at 102 and is 320 - 90 - 25 - 26 = 179 wide, ending at 281,
// and the arrow starts at 285.
void LMTableViewCell::layoutBase() {
    // The base class goes first, as the content view's bounds are read straight after.
    TableViewCell::layoutSubviews();
    const Rect C = contentView()->bounds();
    m_baseView->setFrame(insetRect(C, m_contentInset));
    const Rect B = m_baseView->bounds();
    m_iconImageView->setFrame({0, 0, 1.5f * C.height(), B.height()});
    m_iconContent->setFrame(m_iconImageView->bounds());
    const float pictureWidth = m_iconImageView->frame().width();
    m_nameLabel->setFrame({pictureWidth + 12, 2, B.width() - pictureWidth - 25 - 26, B.height() - 4});
    // Measured from the cell's own bounds, not from the base view's, so the content inset does not
    // move the arrow.
    m_arrowImageView->setFrame({bounds().width() - 35, (bounds().height() - 25) / 2, 25, 25});
}

void LMTableViewCell::layoutSubviews() { layoutBase(); }

// ----- LMTableViewCellLarge

namespace {
std::optional<LMLikeDetailsInfo> likeInfo(const std::shared_ptr<LMLikeDetails>& details) {
    if (!details)
        return std::nullopt;
    // Narrows the model's count to the int the label takes.
    return LMLikeDetailsInfo{static_cast<int>(details->numberOfLikes)};
}
std::optional<LMChannelByInfo> byInfo(const std::shared_ptr<LKChannel>& channel) {
    if (!channel)
        return std::nullopt;
    return LMChannelByInfo{channel->myChannel, channel->owner.value_or("")};
}
} // namespace

LMTableViewCellLarge::LMTableViewCellLarge(Rect frame, const std::string& reuseIdentifier) : LMTableViewCell(frame, reuseIdentifier) {
    baseView()->setClipsToBounds(true);
    // Written directly instead of through setContentInset, so that the starting value is in place
    // before the first layout.
    m_contentInset = {2, 4, 2, 4};
    m_likesLabel = std::make_shared<LMLikesLabel>();
    m_likesLabel->setTextColor(LKColor::contrastTextColor());
    m_countLabel = std::make_shared<LKChannelCountLabel>();
    m_countLabel->hideDistance = true;
    m_countLabel->setAutoresizingMask(FlexibleTopMargin);
    m_byLabel = std::make_shared<LMChannelByLabel>();
    baseView()->addSubview(m_likesLabel);
    baseView()->addSubview(m_countLabel);
    baseView()->addSubview(m_byLabel);
}

// Ends the observation directly and leaves the held object alone. The observed object is shared
// and may live on, and would otherwise keep the handler.
LMTableViewCellLarge::~LMTableViewCellLarge() { stopObservingLikes(); }

// Must run before the object changes, since the observer id is only meaningful to the object that
// issued it. Both fields are reset, so a second call does nothing.
void LMTableViewCellLarge::stopObservingLikes() {
    if (m_observed)
        m_observed->removeObserver(m_likesObserver);
    m_observed.reset();
    m_likesObserver = 0;
}

// Expects stopObservingLikes to have run, which leaves m_observed empty; with no nimbo or channel
// it then stays empty and nothing is registered.
void LMTableViewCellLarge::observeLikes() {
    if (auto n = nimbo())
        m_observed = n;
    else if (auto c = channel())
        m_observed = c;
    if (!m_observed)
        return;
    // The cell may go before the object: the handler holds it weakly.
    std::weak_ptr<View> weakSelf = weak_from_this();
    m_likesObserver = m_observed->addObserverForKeyPath("likeDetails", [weakSelf](const std::string&) {
        if (auto self = std::static_pointer_cast<LMTableViewCellLarge>(weakSelf.lock()))
            self->showLikes();
    });
}

void LMTableViewCellLarge::showLikes() {
    if (auto n = nimbo())
        m_likesLabel->setLikeDetails(likeInfo(n->likeDetails()));
    else if (auto c = channel())
        m_likesLabel->setLikeDetails(likeInfo(c->likeDetails()));
    else
        m_likesLabel->setLikeDetails(std::nullopt);
}

// The order matters: the old object is released from observation while it is still known, then the
// new one is stored and shown, and only then observed. The first likes value is therefore shown
// without waiting for a change.
void LMTableViewCellLarge::setNimboOrChannel(Object object) {
    stopObservingLikes();
    LMTableViewCell::setNimboOrChannel(std::move(object));
    showLikes();
    // The channel to credit: a nimbo's own channel, which may be null, or the channel itself.
    std::shared_ptr<LKChannel> by;
    if (auto n = nimbo()) {
        by = n->channel;
    } else if (auto c = channel()) {
        m_countLabel->setCountTextIsCompleteDistance(static_cast<int>(c->numberOfNimbos), true, std::nullopt);
        by = c;
    }
    // A nimbo leaves the count from an earlier channel in the label, so the label is hidden
    // instead of cleared.
    m_countLabel->setHidden(!channel());
    m_byLabel->setChannel(byInfo(by));
    m_byLabel->setHidden(!by);
    observeLikes();
    setNeedsLayout();
}

void LMTableViewCellLarge::layoutLarge() {
    // Read before layoutBase, which overwrites the picture's frame.
    const Rect previous = iconImageView()->frame();
    layoutBase();
    const Rect B = baseView()->bounds();
    // The picture keeps the shape it had.
    const float width = previous.height() > 0 ? previous.width() * B.height() / previous.height() : iconImageView()->frame().width();
    iconImageView()->setFrame({0, 0, width, B.height()});
    iconContent()->setFrame(iconImageView()->bounds());
    Rect name = nameLabel()->frame();
    name.origin.x = width + 12;
    name.size.width = B.width() - width - 25 - 26;
    // layoutBase put the name at y = 2, so a base view 76 high gives (76 - 8) / 2 = 34, and the
    // likes and count line starts at 36.
    name.size.height = (B.height() - 4 * name.y()) / 2;
    nameLabel()->setFrame(name);
    const float lineHeight = m_likesLabel->font().lineHeight();
    m_likesLabel->setFrame({name.x(), name.maxY(), 120, lineHeight});
    m_countLabel->setFrame({m_likesLabel->frame().maxX() + 3, name.maxY(), name.width() - 120 - 3, lineHeight});
    // The huge height leaves only the width as a limit, so the label reports the height it needs.
    const Size by = m_byLabel->sizeThatFits({name.width(), 1e6f});
    // Placed from the bottom up, with the same margin below as the name has above.
    m_byLabel->setFrame({name.x(), B.height() - name.y() - by.height, by.width, by.height});
}

void LMTableViewCellLarge::layoutSubviews() { layoutLarge(); }

// ----- LMMyTableViewCell

LMMyTableViewCell::LMMyTableViewCell(Rect frame, const std::string& reuseIdentifier) : LMTableViewCellLarge(frame, reuseIdentifier) {
    // The label leaves the view tree but the member still holds it, so the inherited code can go
    // on filling and measuring it.
    byLabel()->removeFromSuperview();
    nameLabel()->setNumberOfLines(1);
}

void LMMyTableViewCell::setNimboOrChannel(Object object) {
    LMTableViewCellLarge::setNimboOrChannel(std::move(object));
    // The arrow is shown for channels only; a nimbo or an empty row has none.
    arrowImageView()->setHidden(!channel());
}

// Moves two lines of text around the middle with a gap of 5. In a base view 56 high the name ends
// at 25.5 and the likes and count labels start at 30.5. Horizontal positions stay as layoutLarge
// set them.
void LMMyTableViewCell::layoutSubviews() {
    layoutLarge();
    const Rect B = baseView()->bounds();
    Rect name = nameLabel()->frame();
    name.size.height = nameLabel()->font().lineHeight();
    name.origin.y = B.height() / 2 - 2.5f - name.height();
    nameLabel()->setFrame(name);
    for (const auto& label : {std::static_pointer_cast<View>(likesLabel()), std::static_pointer_cast<View>(countLabel())}) {
        Rect f = label->frame();
        f.origin.y = B.height() / 2 + 2.5f;
        label->setFrame(f);
    }
}

// ----- LMTableActivityIndicator

LMTableActivityIndicator::LMTableActivityIndicator(Rect frame) : View(frame) {
    setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_activityIndicator = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::Gray);
    m_activityIndicator->sizeToFit();
    m_activityIndicator->startAnimating();
    addSubview(m_activityIndicator);
    m_label = std::make_shared<Label>();
    m_label->setFont(LKFont::gridViewStatusFont());
    m_label->setTextColor(LKColor::contrastTextColor());
    m_label->setBackgroundColor(Color::clear());
    m_label->setTextAlignment(TextAlignment::Center);
    addSubview(m_label);
    // Puts in the default text. The font has to be set before this, because setText measures the
    // label.
    setText(std::nullopt);
    layoutSubviews();
}

void LMTableActivityIndicator::setText(const std::optional<std::string>& text) {
    // No text means the localized loading message, so the label can be reset by passing an empty
    // optional.
    m_label->setText(text ? *text : LMLocalizedString("Loading..."));
    // Layout takes the label's size from its bounds, so each setter that changes text, font or
    // line count refits the label before asking for layout.
    m_label->sizeToFit();
    setNeedsLayout();
}

void LMTableActivityIndicator::setNumberOfLines(int lines) {
    m_label->setNumberOfLines(lines);
    m_label->sizeToFit();
    setNeedsLayout();
}

void LMTableActivityIndicator::setTextFont(const Font& font) {
    m_label->setFont(font);
    m_label->sizeToFit();
    setNeedsLayout();
}

void LMTableActivityIndicator::setAlignment(std::int32_t alignment) {
    m_alignment = alignment;
    setNeedsLayout();
}

void LMTableActivityIndicator::start() {
    m_activityIndicator->startAnimating();
    m_activityIndicator->setHidden(false);
    setNeedsLayout();
}

void LMTableActivityIndicator::stop() {
    m_activityIndicator->stopAnimating();
    // The hidden flag, not the animation, is what layout looks at to close the gap left by the
    // spinner.
    m_activityIndicator->setHidden(true);
    setNeedsLayout();
}

// Treats spinner, gap of 6 and label as one block of width b starting at e. In a width of 320 with
// a 20 wide spinner and an 80 wide label, b is 106; centred, e is 107 and the label starts at 133.
// If one part is hidden, b is the other's width alone.
void LMTableActivityIndicator::layoutSubviews() {
    const Rect S = m_activityIndicator->bounds(), L = m_label->bounds();
    float b;
    if (m_activityIndicator->isHidden())
        b = L.width();
    else if (m_label->isHidden())
        b = S.width();
    else
        b = S.width() + 6 + L.width();
    const float W = bounds().width(), H = bounds().height();
    // 0 puts the block at the left, 1 in the centre, and any other value at the right.
    const float e = m_alignment == 0 ? 0 : m_alignment == 1 ? (W - b) / 2 : W - b;
    // Placed even when hidden, because the label's bottom edge is aligned to the spinner's.
    m_activityIndicator->setFrame({e, (H - S.height()) / 2, S.width(), S.height()});
    const float spinnerBottom = m_activityIndicator->frame().maxY();
    m_label->setFrame({e + b - L.width(), spinnerBottom - L.height(), L.width(), L.height()});
}
