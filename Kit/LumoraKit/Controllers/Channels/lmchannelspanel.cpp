/*
 * Builds the privacy choice, the "Add to a Channel?" switch and the channel picker under a root
 * view, and keeps the channels read for it split into a public and a private list. The build must
 * run first, since the read and show steps use the controls it makes. A read then goes from its
 * start to either failure or a finish, and the finish fills both lists and shows one of them. The
 * caller passes in which list is wanted each time; it is not taken from the segmented control
 * here.
 */
#include "Kit/LumoraKit/Controllers/Channels/lmchannelspanel.h"

#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"

using namespace platform::ui;

// The three callbacks are copied into the controls' handlers and called without a check, so each
// must be callable and whatever it captures must stay valid as long as the controls can fire.
// Delegate and data source are weak, so these pointers do not keep their owner alive.
void LMChannelsPanel::build(View& root, int privacySegment, std::weak_ptr<LMTableViewDelegate> delegate,
                            std::weak_ptr<LMTableViewDataSource> dataSource, std::function<void()> privacyChanged,
                            std::function<void()> switchChanged, std::function<void(Control&)> addPressed) {
    // The order of the titles fixes the meaning of the index: 0 is private and 1 is public.
    privacySegmentedControl = std::make_shared<LKSlantedSegmentedControl>(
        std::vector<std::string>{LMLocalizedString("Private"), LMLocalizedString("Public")}, 0);
    privacySegmentedControl->setAngle(0);
    // Set before the handler is added, so choosing the initial segment cannot call privacyChanged.
    privacySegmentedControl->setSelectedSegmentIndex(privacySegment);
    privacySegmentedControl->addTarget(ControlEventValueChanged, [privacyChanged](Control&) { privacyChanged(); });
    root.addSubview(privacySegmentedControl);

    choiceLabel = std::make_shared<Label>();
    choiceLabel->setTextColor(LKColor::themeColour());
    choiceLabel->setFont(LKFont::textFont());
    choiceLabel->setText(LMLocalizedString("Add to a Channel?"));
    root.addSubview(choiceLabel);
    channelSwitch = std::make_shared<LMSwitch>(Rect{0, 0, 100, 30}, LMLocalizedString("YES"), LMLocalizedString("NO"));
    channelSwitch->setOn(false);
    channelSwitch->addTarget(ControlEventValueChanged, [switchChanged](Control&) { switchChanged(); });
    root.addSubview(channelSwitch);

    channelsLabel = std::make_shared<Label>();
    channelsLabel->setCornerRadius(LKConfig2::cornerRadius());
    channelsLabel->setClipsToBounds(true);
    channelsLabel->setTextColor(LKColor::textColour());
    channelsLabel->setBackgroundColor(LKColor::backgroundColour());
    channelsLabel->setFont(LKFont::titleFont());
    channelsLabel->setText(LMLocalizedString("Channels"));
    channelsView = std::make_shared<View>();
    channelsView->setCornerRadius(LKConfig2::cornerRadius());
    channelsView->setClipsToBounds(true);
    channelsView->setBorder(2, LKColor::themeColour());
    // Starts out transparent; nothing in the panel's own code raises the alpha, so revealing it is
    // left to the owner, for instance from switchChanged.
    channelsView->setAlpha(0);
    myChannelsIndicator = std::make_shared<LMTableActivityIndicator>();
    myChannelsIndicator->setAlignment(1);
    channelsView->addSubview(myChannelsIndicator);

    // The panel's bar: "Channels" and the add button.
    channelToolbar = std::make_shared<View>();
    channelToolbar->setBackgroundColor(LKColor::themeColour());
    channelToolbar->addSubview(channelsLabel);
    addChannelButtonItem = std::make_shared<Button>();
    addChannelButtonItem->setImage(LMResourceManager::imageNamed("noline_add_icon.png"), ControlStateNormal);
    addChannelButtonItem->addTarget(ControlEventTouchUpInside, [addPressed](Control& sender) { addPressed(sender); });
    channelToolbar->addSubview(addChannelButtonItem);
    channelsView->addSubview(channelToolbar);

    channelPickerView = std::make_shared<LMPickerView>(Rect{}, std::move(delegate), std::move(dataSource));
    channelPickerView->setBackgroundColor(LKColor::backgroundColour());
    channelsView->addSubview(channelPickerView);
    root.addSubview(channelsView);
}

// Until a read has finished there is no list, and the static empty one stands in, so callers can
// ask for size and rows without a null check.
const LMChannelsPanel::Channels& LMChannelsPanel::channels(bool isPublic) const {
    static const Channels none;
    const auto& list = isPublic ? publicChannels : privateChannels;
    return list ? *list : none;
}

// With lists already held, a repeated read leaves the rows and the selection on screen until its
// result arrives.
void LMChannelsPanel::readStarted() {
    if (hasChannelLists())
        return;
    channelPickerView->setSelectedIndexPath(std::nullopt);
    channelPickerView->reloadData();
    myChannelsIndicator->start();
}

// Both lists stay as they were, so a failed repeat does not discard channels read earlier.
void LMChannelsPanel::readFailed() {
    myChannelsIndicator->stop();
    myChannelsIndicator->setText(LMLocalizedString("Failed to load"));
}

void LMChannelsPanel::readFinished(const std::any& result, bool isPublic) {
    myChannelsIndicator->stop();
    Channels publicOnes, privateOnes;
    // The pointer form of any_cast gives null instead of throwing when the result is empty or of
    // another type; both lists then end up present but empty, which shows as "No channels".
    if (const auto* read = std::any_cast<Channels>(&result))
        for (const auto& channel : *read) {
            if (!channel || channel->defaultChannel)
                continue;
            (channel->privacy != 0 ? publicOnes : privateOnes).push_back(channel);
        }
    publicChannels = std::move(publicOnes);
    privateChannels = std::move(privateOnes);
    show(isPublic);
}

// The selection is kept by row number, not by channel: with row 4 chosen, a list of 2 moves it to
// row 1, while row 1 stays row 1 and names a different channel.
void LMChannelsPanel::show(bool isPublic) {
    const auto& list = channels(isPublic);
    if (!list.empty()) {
        const int count = static_cast<int>(list.size());
        const auto chosen = channelPickerView->selectedIndexPath();
        // The other list may be shorter: its last row stands for a choice beyond its end.
        if (chosen && chosen->row >= count)
            channelPickerView->setSelectedIndexPath(IndexPath{0, count - 1});
        else if (!chosen)
            channelPickerView->setSelectedIndexPath(IndexPath{0, 0});
        channelPickerView->setHidden(false);
        myChannelsIndicator->setHidden(true);
        channelPickerView->reloadData();
    } else {
        channelPickerView->setHidden(true);
        // With the choice cleared, the next list that has rows starts again at row 0.
        channelPickerView->setSelectedIndexPath(std::nullopt);
        myChannelsIndicator->setHidden(false);
        myChannelsIndicator->setText(LMLocalizedString("No channels"));
    }
}

std::shared_ptr<TableViewCell> LMChannelsPanel::cellForRow(LMTableView& tableView, const IndexPath& path,
                                                           bool isPublic) const {
    auto cell = std::dynamic_pointer_cast<LMTableViewCell>(
        tableView.contentTableView()->dequeueReusableCell(LMTableViewCell::cellID()));
    // Reached when there is no cell to reuse or it is of another type; the fixed looks are set
    // just once, as reused cells already have them.
    if (!cell) {
        cell = LMTableViewCell::cell();
        cell->arrowImageView()->setHidden(true);
        cell->setNoRoundedCorners(true);
        cell->setContentInset({1, 0, 1, 0});
    }
    const auto& list = channels(isPublic);
    // The lower bound matters too, as a negative row cast to size_t would become a huge index.
    if (path.row >= 0 && path.row < static_cast<int>(list.size()))
        cell->setChannel(list[static_cast<std::size_t>(path.row)]);
    return cell;
}
