#pragma once

// Private or public, the "Add to a Channel?" choice and the panel of the user's own channels under it, as the
// screens that place a nimbo show them: the views, the user's channels split by privacy and the chosen row. The
// screen lays the views out and answers the picker's questions through cellForRow.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Kit/LumoraKit/Controls/lmtableview.h"

class LKChannel;
class LKSlantedSegmentedControl;
class LMPickerView;
class LMSwitch;
class LMTableActivityIndicator;
namespace platform::ui {
class Button;
class Control;
class Label;
class View;
} // namespace platform::ui

struct LMChannelsPanel {
    using Channels = std::vector<std::shared_ptr<LKChannel>>;

    std::shared_ptr<LKSlantedSegmentedControl> privacySegmentedControl;
    std::shared_ptr<platform::ui::Label> choiceLabel;
    std::shared_ptr<LMSwitch> channelSwitch;
    std::shared_ptr<platform::ui::View> channelsView;
    std::shared_ptr<platform::ui::View> channelToolbar;
    std::shared_ptr<platform::ui::Label> channelsLabel;
    std::shared_ptr<platform::ui::Button> addChannelButtonItem;
    std::shared_ptr<LMPickerView> channelPickerView;
    std::shared_ptr<LMTableActivityIndicator> myChannelsIndicator;
    // None until the user's channels have been read.
    std::optional<Channels> publicChannels;
    std::optional<Channels> privateChannels;

    // Makes the views and adds the privacy control, the choice and the (hidden) panel to root.
    void build(platform::ui::View& root, int privacySegment, std::weak_ptr<LMTableViewDelegate> delegate,
               std::weak_ptr<LMTableViewDataSource> dataSource, std::function<void()> privacyChanged,
               std::function<void()> switchChanged, std::function<void(platform::ui::Control&)> addPressed);

    bool hasChannelLists() const { return publicChannels && privateChannels; }
    // The list of that privacy; empty while unread.
    const Channels& channels(bool isPublic) const;

    // A read of the user's channels starts: while none has come in yet the picker is cleared and the wait shown.
    void readStarted();
    void readFailed();
    // Splits the read's channels by privacy (default channels left out) and shows the list of that privacy.
    void readFinished(const std::any& result, bool isPublic);
    // Shows the list of that privacy, keeping the chosen row (or its last row when the list is shorter).
    void show(bool isPublic);
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(LMTableView& tableView, const platform::ui::IndexPath& path,
                                                            bool isPublic) const;
};
