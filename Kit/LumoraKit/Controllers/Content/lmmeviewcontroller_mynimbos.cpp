// The profile's My Nimbos section: the user's own channels and nimbos of one privacy at a time, in a grid (channels
// first) or, for the located nimbos, on a map that slides in over it. From here the user makes a nimbo or a
// channel, deletes one, moves a nimbo and enlarges a nimbo's training image. A guest is shown the join prompt over
// public content.

#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmactionresults.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharetexts.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/ui/navigationcontroller.h"

using platform::ui::CollectionView;
using platform::ui::IndexPath;
using platform::ui::Rect;
using platform::ui::View;

using namespace lmorganizer;

namespace {

// A result of another type counts as an empty list, so callers can assign the return value without
// a check. The vector is copied but the nimbos are shared: a picture set on one is seen by each
// holder of that object.
std::vector<std::shared_ptr<LKNimbo>> nimboListOf(const std::any& result) {
    const auto* nimbos = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result);
    return nimbos ? *nimbos : std::vector<std::shared_ptr<LKNimbo>>{};
}

// An item without a name is formatted with an empty string, so the HUD texts for deleting work for
// unnamed nimbos and channels too.
std::string localizedWithName(const std::string& key, const std::optional<std::string>& name) {
    return lmshare::formatWithObject(LMLocalizedString(key), name.value_or(""));
}

// Gives no value for an empty item as well as for one without a name; localizedWithName treats
// both alike.
std::optional<std::string> nameOf(const std::any& item) {
    if (auto nimbo = itemAs<LKNimbo>(item))
        return nimbo->name;
    if (auto channel = itemAs<LKChannel>(item))
        return channel->name;
    return std::nullopt;
}

// Both sides must be of the same kind before isEqual is asked, so a nimbo never matches a channel.
// Two empty items do not match either, which makes the grid comparison lean towards a reload.
bool sameElement(const std::any& a, const std::any& b) {
    if (auto nimbo = itemAs<LKNimbo>(a)) {
        auto other = itemAs<LKNimbo>(b);
        return other && nimbo->isEqual(*other);
    }
    if (auto channel = itemAs<LKChannel>(a)) {
        auto other = itemAs<LKChannel>(b);
        return other && channel->isEqual(*other);
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Loading

void LMMeViewController::getMyNimbos() {
    // Stops the loads still running before new ones take their slots, so that an older answer
    // cannot arrive later and overwrite the newer list.
    cancelLoadingMyNimbos();
    auto me = self();
    // The two privacies load independently and may end in either order. Each handler stores its
    // own list and then asks isLoadingSection, so the section is finished only when no load is
    // reported as running.
    startInto(m_getMyPrivateNimbosAction, LMActionGetMyPrivateNimbos::create(me));
    startInto(m_getMyPublicNimbosAction, LMActionGetMyPublicNimbos::create(me));
    adjustActivityIndicator();
}

void LMMeViewController::getMyChannels() {
    cancelLoadingMyChannels();
    // One request brings the channels of both privacies; didGetMyChannels splits them.
    startInto(m_getMyChannelsAction, LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsMine, self()));
    adjustActivityIndicator();
}

void LMMeViewController::cancelLoadingMyNimbos() {
    cancelSlot(m_getMyPrivateNimbosAction);
    cancelSlot(m_getMyPublicNimbosAction);
}

void LMMeViewController::cancelLoadingMyChannels() { cancelSlot(m_getMyChannelsAction); }

namespace {

// The trigger ids of the nimbos that have no thumbnail yet, in order.
std::vector<std::string> triggersWithoutThumbnail(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    // Nimbos without a trigger id are left out because the pictures are requested and matched by
    // that id. Given A with a thumbnail, B without one and C with neither thumbnail nor trigger
    // id, the list holds only B's id.
    std::vector<std::string> ids;
    for (const auto& nimbo : nimbos)
        if (nimbo && nimbo->triggerId && !nimbo->thumbnail())
            ids.push_back(*nimbo->triggerId);
    return ids;
}

} // namespace

// Replaces the whole private list, then asks for the missing pictures. The section does not wait
// for these: they come later through didGetWorldsThumbnails, which reloads the grid itself.
void LMMeViewController::didGetMyPrivateNimbos(const std::any& result) {
    m_myPrivateNimbos = nimboListOf(result);
    if (auto ids = triggersWithoutThumbnail(m_myPrivateNimbos); !ids.empty())
        startInto(m_getPrivateWorldsThumbnails, LMActionFetchWorldThumbnails::create(ids, self()));
    if (!isLoadingSection(kSectionMyNimbos))
        finishedLoadingSection(kSectionMyNimbos);
    adjustActivityIndicator();
}

void LMMeViewController::didGetMyPublicNimbos(const std::any& result) {
    m_myPublicNimbos = nimboListOf(result);
    // The public pictures have their own slot, so this request does not displace the private one.
    // An empty id list sends no request.
    if (auto ids = triggersWithoutThumbnail(m_myPublicNimbos); !ids.empty())
        startInto(m_getPublicWorldsThumbnails, LMActionFetchWorldThumbnails::create(ids, self()));
    if (!isLoadingSection(kSectionMyNimbos))
        finishedLoadingSection(kSectionMyNimbos);
    adjustActivityIndicator();
}

void LMMeViewController::didGetMyChannels(const std::any& result) {
    // Both lists are emptied first because the answer covers both privacies; appending to the old
    // entries would show channels twice after a reload.
    m_myPrivateChannels.clear();
    m_myPublicChannels.clear();
    for (const auto& channel : channelsOf(result)) {
        // The user's plain private and public places are channels too; they are not shown as channels.
        if (!channel || channel->defaultChannel)
            continue;
        (channel->privacy == kLKChannelPrivate ? m_myPrivateChannels : m_myPublicChannels).push_back(channel);
    }
    if (!isLoadingSection(kSectionMyNimbos))
        finishedLoadingSection(kSectionMyNimbos);
    adjustActivityIndicator();
}

void LMMeViewController::didFailToLoadMyNimbos(const platform::Error&) {
    // One list alone would show a grid that is neither old nor new: the other loads stop too.
    cancelLoadingSection(kSectionMyNimbos);
}

// The privacy is that of the request, not the one on screen. A public batch that arrives while the
// private nimbos are shown still fills the public objects, and their pictures are there when the
// user switches.
void LMMeViewController::didGetWorldsThumbnails(int privacy, const std::any& result) {
    const auto* byTrigger = std::any_cast<std::map<std::string, std::any>>(&result);
    if (byTrigger) {
        auto& nimbos = privacy == kPrivacyPublic ? m_myPublicNimbos : m_myPrivateNimbos;
        for (const auto& [triggerId, value] : *byTrigger) {
            // A value that is not a byte vector is skipped alone; the other pictures of the batch
            // are still taken.
            const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&value);
            if (!bytes)
                continue;
            // The loop does not stop at the first match, so several nimbos that share a trigger id
            // all get the picture. A nimbo without a trigger id compares unequal to every key.
            for (const auto& nimbo : nimbos)
                if (nimbo && nimbo->triggerId == triggerId)
                    nimbo->thumbnailData = *bytes;
        }
    }
    // The elements are the same but their pictures are not: the grid reloads whatever the comparison says.
    m_gridContent = getContentForPrivacy(m_selectedPrivacy);
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
}

// Nothing is reported to the user. The nimbos stay without a thumbnail, so
// triggersWithoutThumbnail picks them again at the next load.
void LMMeViewController::didFailToGetWorldsThumbnails(int, const platform::Error&) {}

// ---------------------------------------------------------------------------------------------------------------
// The content

std::vector<LMMeViewController::GridItem> LMMeViewController::getContentForPrivacy(int privacy) const {
    // The position in the returned list is the item index in the grid. With two channels and three
    // nimbos, items 0 and 1 are channels and items 2 to 4 are nimbos. The cell and selection
    // methods index m_gridContent this way.
    const bool isPublic = privacy == kPrivacyPublic;
    const auto& channels = isPublic ? m_myPublicChannels : m_myPrivateChannels;
    const auto& nimbos = isPublic ? m_myPublicNimbos : m_myPrivateNimbos;
    std::vector<GridItem> content;
    content.reserve(channels.size() + nimbos.size());
    for (const auto& channel : channels)
        content.emplace_back(channel);
    for (const auto& nimbo : nimbos)
        content.emplace_back(nimbo);
    return content;
}

// Keeps the order of the input and skips null entries. The result is what the map is given, both
// on entering map mode and on a change of privacy.
std::vector<std::shared_ptr<LKNimbo>> LMMeViewController::happenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    std::vector<std::shared_ptr<LKNimbo>> located;
    for (const auto& nimbo : nimbos)
        if (nimbo && nimbo->isLocationNimbo())
            located.push_back(nimbo);
    return located;
}

bool LMMeViewController::hasLocationNimbo(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    return std::any_of(nimbos.begin(), nimbos.end(), [](const auto& nimbo) { return nimbo && nimbo->isLocationNimbo(); });
}

// A missing revision and an empty one read the same, so an item that has no revision on either
// side does not cause a reload.
std::string LMMeViewController::revisionForNimboOrChannel(const GridItem& item) {
    if (auto nimbo = itemAs<LKNimbo>(item))
        return nimbo->revisionId.value_or("");
    if (auto channel = itemAs<LKChannel>(item))
        return channel->revId.value_or("");
    return {};
}

// Compares from cheap to fine: size, then identity at each position, then revision and
// subscription. Take held channel A at revision 3 and nimbo B at revision 1, with B arriving at
// revision 2: sizes and elements match, but index 1 differs in revision, so the answer is true.
bool LMMeViewController::needGridReloadForNewContentExistingContent(const std::vector<GridItem>& newContent,
                                                                     const std::vector<GridItem>& existingContent) {
    // Equal sizes are also what allows the loops below to index both lists with one counter.
    if (newContent.size() != existingContent.size())
        return true;
    // The comparison goes by position, so the same elements in another order count as a change
    // too.
    for (std::size_t i = 0; i < newContent.size(); ++i)
        if (!sameElement(newContent[i], existingContent[i]))
            return true;
    // The sizes are equal by now, so both lists are empty here and there is nothing to redraw.
    if (existingContent.empty())
        return false;
    for (std::size_t i = 0; i < newContent.size(); ++i) {
        if (revisionForNimboOrChannel(newContent[i]) != revisionForNimboOrChannel(existingContent[i]))
            return true;
        // The subscription is compared on its own, so a channel whose revision stayed the same but
        // whose subscription changed is still redrawn.
        auto channel = itemAs<LKChannel>(newContent[i]);
        auto held = itemAs<LKChannel>(existingContent[i]);
        if (channel && held && channel->subscribed != held->subscribed)
            return true;
    }
    return false;
}

void LMMeViewController::setupToolbar() {
    if (!m_myNimbosToolbar)
        return;
    // The items depend on the lists of both privacies, not only the selected one, so switching the
    // filter does not change the buttons. A single private nimbo without a location gives add and
    // edit but no map; with no content at all only add remains.
    std::vector<int> items{kToolbarItemAdd};
    if (hasLocationNimbo(m_myPrivateNimbos) || hasLocationNimbo(m_myPublicNimbos))
        items.push_back(kToolbarItemMap);
    if (!m_myPrivateNimbos.empty() || !m_myPublicNimbos.empty() || !m_myPrivateChannels.empty() ||
        !m_myPublicChannels.empty())
        items.push_back(kToolbarItemEdit);
    m_myNimbosToolbar->setItemsAnimated(items, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Privacy and the join prompt

void LMMeViewController::filterChanged() {
    // The index of the segment is used directly as the privacy value, so the order of the segments
    // must match the privacy constants.
    if (m_filterSegmentedControl)
        setSelectedPrivacy(static_cast<int>(m_filterSegmentedControl->selectedSegmentIndex()));
}

void LMMeViewController::setSelectedPrivacy(int privacy) {
    // Stored first because the calls at the end, such as adjustBlockFeatureView, read the member
    // and not the argument.
    m_selectedPrivacy = privacy;
    // Lets code other than the control choose the privacy. When the call comes from filterChanged,
    // the control already stands on this segment and is left alone.
    if (m_filterSegmentedControl && m_filterSegmentedControl->selectedSegmentIndex() != std::size_t(privacy))
        m_filterSegmentedControl->setSelectedSegmentIndex(std::size_t(privacy));
    if (m_myNimbosToolbar)
        m_myNimbosToolbar->setTitle(
            LMLocalizedString(privacy == kPrivacyPublic ? "My Public Nimbos" : "My Private Nimbos"));
    // The content has to be replaced before the reload, since the grid's data source methods read
    // m_gridContent. This happens in map mode as well, so the grid is up to date when it slides
    // back in.
    m_gridContent = getContentForPrivacy(privacy);
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
    // The map holds its own list and does not follow m_gridContent, so it must be handed the
    // located nimbos of the new privacy.
    if (mapMode() && m_mapView)
        m_mapView->setHappenings(happenings(privacy == kPrivacyPublic ? m_myPublicNimbos : m_myPrivateNimbos));
    adjustActivityIndicator();
    adjustBlockFeatureView();
}

void LMMeViewController::adjustBlockFeatureView() {
    if (!m_blockFeatureView || m_tabState == kSectionAccount)
        return;
    // The prompt needs all three conditions: this section, the public filter and no user. A guest
    // on the private filter therefore does not see it, and in the account section the method has
    // already returned without touching the view.
    const bool prompt = m_tabState == kSectionMyNimbos && m_selectedPrivacy == kPrivacyPublic && !getUser();
    m_blockFeatureView->setHidden(!prompt);
}

// ---------------------------------------------------------------------------------------------------------------
// The grid

int LMMeViewController::numberOfSectionsInCollectionView(CollectionView&) { return 1; }

int LMMeViewController::collectionViewNumberOfItemsInSection(CollectionView& grid, int) {
    // Drops the computed layout each time the grid asks for its count, so cells are placed for the
    // current content and not for that of an earlier reload.
    if (grid.collectionViewLayout())
        grid.collectionViewLayout()->invalidateLayout();
    return static_cast<int>(m_gridContent.size());
}

std::shared_ptr<platform::ui::CollectionViewCell> LMMeViewController::collectionViewCellForItemAtIndexPath(
    CollectionView& grid, const IndexPath& path) {
    // The grid may still ask for a path from before the content shrank. It gets a dequeued nimbo
    // cell, on which no nimbo, edit mode or delegate is set here, instead of a read past the end.
    if (path.item() < 0 || static_cast<std::size_t>(path.item()) >= m_gridContent.size())
        return grid.dequeueReusableCellWithReuseIdentifierForIndexPath(kNimboCellIdentifier, path);
    const auto& item = m_gridContent[static_cast<std::size_t>(path.item())];
    std::shared_ptr<LMGridViewCell> cell;
    if (auto channel = itemAs<LKChannel>(item)) {
        auto channelCell = std::dynamic_pointer_cast<LMChannelGridViewCell>(
            grid.dequeueReusableCellWithReuseIdentifierForIndexPath(kChannelCellIdentifier, path));
        if (channelCell)
            channelCell->setChannel(channel);
        cell = channelCell;
    } else {
        auto nimboCell = std::dynamic_pointer_cast<LMNimboGridViewCell>(
            grid.dequeueReusableCellWithReuseIdentifierForIndexPath(kNimboCellIdentifier, path));
        if (nimboCell)
            nimboCell->setNimbo(itemAs<LKNimbo>(item));
        cell = nimboCell;
    }
    if (cell) {
        // Cells are reused, so the edit state is set each time and not only when editing is on. It
        // also means that a plain reload is enough to carry a change of edit mode into the visible
        // cells.
        cell->setEditMode(m_myNimbosToolbar && m_myNimbosToolbar->inEditMode());
        cell->delegate = std::static_pointer_cast<LMNimboGridViewCellDelegate>(self());
    }
    return cell;
}

void LMMeViewController::collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath& path) {
    // A tap opens nothing while editing, where the cell's own buttons act, nor in map mode, which
    // is already on while the grid is still sliding out. The range test covers a tap on a path
    // that the content no longer has.
    if ((m_myNimbosToolbar && m_myNimbosToolbar->inEditMode()) || mapMode() || path.item() < 0 ||
        static_cast<std::size_t>(path.item()) >= m_gridContent.size())
        return;
    const auto& item = m_gridContent[static_cast<std::size_t>(path.item())];
    if (auto channel = itemAs<LKChannel>(item))
        openChannelDetailsViewForChannel(channel);
    else if (auto nimbo = itemAs<LKNimbo>(item))
        showTrainingImageForNimbo(nimbo);
}

void LMMeViewController::editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    // The cells take the toolbar's new edit state.
    if (m_nimbosGridView)
        m_nimbosGridView->reloadData();
}

// ---------------------------------------------------------------------------------------------------------------
// The training image

void LMMeViewController::showTrainingImageForNimbo(const std::shared_ptr<LKNimbo>& nimbo) {
    if (!nimbo)
        return;
    // The selected nimbo also marks the enlarged view as open: mapButtonPressedInMyNimbosToolbar
    // does nothing until hideTraningImage clears it.
    m_selectedNimbo = nimbo;
    // Built at the first use and kept afterwards; hiding only takes it out of its superview.
    if (!m_nimboTrainingImageView) {
        m_nimboTrainingImageView = std::make_shared<LMNimboTrainingImageView>(view()->bounds());
        m_nimboTrainingImageView->delegate = std::static_pointer_cast<NimboTrainingImageViewDelegate>(self());
    }
    // An image fetched earlier is shown at once. Otherwise the thumbnail stands in, with the
    // activity indicator running, until the download ends.
    if (nimbo->trainingImage) {
        m_nimboTrainingImageView->setImage(nimbo->trainingImage);
    } else {
        m_nimboTrainingImageView->setImage(nimbo->thumbnail());
        m_nimboTrainingImageView->activityIndicator()->startAnimating();
        // didGetTrainingImage stores its image on whichever nimbo is selected at that time. A
        // download for the previous nimbo must therefore be stopped, or its image would end up on
        // this one.
        cancelSlot(m_getTrainingImageAction);
        if (nimbo->triggerId)
            startInto(m_getTrainingImageAction, LKActionGetTriggerImage::create(*nimbo->triggerId, false, self()));
    }
    if (m_helpButton)
        m_helpButton->setEnabled(false);
    view()->addSubview(m_nimboTrainingImageView);
}

void LMMeViewController::didGetTrainingImage(const std::any& result) {
    const auto* image = std::any_cast<std::shared_ptr<platform::ui::Image>>(&result);
    // Kept on the nimbo: showing it again needs no download.
    if (m_selectedNimbo && image && *image)
        m_selectedNimbo->trainingImage = *image;
    // The image is already stored on the nimbo at this point, so it is not lost even when there is
    // no view to show it.
    if (!m_nimboTrainingImageView)
        return;
    m_nimboTrainingImageView->activityIndicator()->stopAnimating();
    // A result without an image leaves the thumbnail in place and only stops the indicator.
    if (m_selectedNimbo && m_selectedNimbo->trainingImage)
        m_nimboTrainingImageView->setImage(m_selectedNimbo->trainingImage);
}

void LMMeViewController::didFailToGetTrainingImage(const platform::Error&) {
    // The thumbnail stays until the user closes the view.
    if (m_nimboTrainingImageView)
        m_nimboTrainingImageView->activityIndicator()->stopAnimating();
}

// Undoes what showTrainingImageForNimbo set up: the download, the selection, the view and the
// disabled help button. The selection goes after the cancel, so no running download is left that
// belongs to a nimbo no longer selected.
void LMMeViewController::hideTraningImage() {
    cancelSlot(m_getTrainingImageAction);
    m_selectedNimbo.reset();
    if (m_nimboTrainingImageView) {
        m_nimboTrainingImageView->activityIndicator()->stopAnimating();
        m_nimboTrainingImageView->removeFromSuperview();
    }
    if (m_helpButton)
        m_helpButton->setEnabled(true);
}

void LMMeViewController::nimboTrainingImageViewDidFinish(LMNimboTrainingImageView&) { hideTraningImage(); }

// ---------------------------------------------------------------------------------------------------------------
// Creating

void LMMeViewController::addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    auto sheet = std::make_shared<platform::ui::AlertController>(LMLocalizedString("Create"), "");
    // The controller keeps the sheet in m_createActionSheet and the sheet keeps its handlers. A
    // strong pointer in a handler would close that ring and keep the controller alive.
    std::weak_ptr<LMMeViewController> weakSelf = self();
    // Makes one handler per button: choose(1) returns a function that later calls
    // actionSheetClickedButtonAtIndex(1), or does nothing if the controller is gone by then.
    auto choose = [weakSelf](int index) {
        return [weakSelf, index] {
            if (auto s = weakSelf.lock())
                s->actionSheetClickedButtonAtIndex(index);
        };
    };
    sheet->addAction({LMLocalizedString("Nimbo"), platform::ui::AlertController::ActionStyle::Default, choose(0)});
    sheet->addAction({LMLocalizedString("Channel"), platform::ui::AlertController::ActionStyle::Default, choose(1)});
    // The cancel button comes after the others, as on a sheet.
    sheet->addAction({LMLocalizedString("Cancel"), platform::ui::AlertController::ActionStyle::Cancel, choose(2)});
    m_createActionSheet = sheet;
    presentViewController(sheet, true);
}

// The numbers are those given to choose: 0 for a nimbo, 1 for a channel. Cancel sends 2, which
// only releases the sheet.
void LMMeViewController::actionSheetClickedButtonAtIndex(int buttonIndex) {
    m_createActionSheet.reset();
    if (buttonIndex == 0)
        addNimboPressed();
    else if (buttonIndex == 1)
        addChannelPressed();
}

void LMMeViewController::addNimboPressed() {
    auto tabs = tabBarViewController();
    if (!tabs)
        return;
    auto library = std::make_shared<LMAccessoriesViewController>();
    library->setDelegate(std::static_pointer_cast<LMAccessoriesViewControllerDelegate>(self()));
    // The privacy on screen is passed on, so the library starts from the same choice as the grid
    // behind it. addChannelPressed does likewise.
    library->setPrivacy(m_selectedPrivacy);
    tabs->presentViewController(std::make_shared<NoAutorotateNavigationController>(library), true);
}

void LMMeViewController::addChannelPressed() {
    auto tabs = tabBarViewController();
    if (!tabs)
        return;
    auto create = std::make_shared<LMCreateChannelViewController>(m_selectedPrivacy);
    create->delegate = std::static_pointer_cast<LMCreateChannelViewControllerDelegate>(self());
    create->setDataManager(dataManager());
    tabs->presentViewController(std::make_shared<NoAutorotateNavigationController>(create), true);
}

// Result 1 closes the library and leaves the user in the profile. Result 0 also ends the profile:
// the library goes without animation and the delegate is then told that this controller is
// finished. Other values change nothing.
void LMMeViewController::accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController&, int result) {
    auto tabs = tabBarViewController();
    if (result == 1) {
        if (tabs)
            tabs->dismissViewController(true);
        return;
    }
    if (result != 0)
        return;
    if (tabs)
        tabs->dismissViewController(false);
    if (auto d = delegate())
        d->meviewControllerDidFinish(*this);
}

void LMMeViewController::createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController&,
                                                                         const std::shared_ptr<LKChannel>&) {
    // The channel list follows through the creation's success notification.
    if (auto tabs = tabBarViewController())
        tabs->dismissViewController(true);
}

// ---------------------------------------------------------------------------------------------------------------
// Deleting

void LMMeViewController::deleteButtonPressedInGridViewCell(LMGridViewCell& cell) {
    // The object of a delete that still runs is the one its HUD names.
    if (m_deleteNimboOrChannelAction)
        return;
    // Filled only from a cell that really holds an object. Putting a null pointer into it would
    // make has_value() true and let the check below pass with nothing to delete.
    GridItem item;
    if (auto* nimboCell = dynamic_cast<LMNimboGridViewCell*>(&cell)) {
        if (nimboCell->nimbo())
            item = nimboCell->nimbo();
    } else if (auto* channelCell = dynamic_cast<LMChannelGridViewCell*>(&cell)) {
        if (channelCell->channel())
            item = channelCell->channel();
    }
    if (!item.has_value())
        return;
    const bool isNimbo = itemAs<LKNimbo>(item) != nullptr;
    // Kept in a member because the answer to the alert comes later. The result handlers read it
    // again for the name in their HUD text, so it must not change while a delete runs.
    m_nimboOrChannelToBeDeleted = item;
    m_deleteAlertView = std::make_shared<LMAlertView>(
        LMLocalizedString(isNimbo ? "Edit Nimbo" : "Edit Channel"),
        LMLocalizedString(isNimbo ? "You are about to delete this Nimbo" : "You are about to delete this Channel"),
        std::static_pointer_cast<LMAlertViewDelegate>(self()), LMLocalizedString("Cancel"),
        std::vector<std::string>{LMLocalizedString("OK")});
    m_deleteAlertView->show();
}

void LMMeViewController::alertViewDidDismissWithButtonIndex(LMAlertView& alertView, int buttonIndex) {
    // Only the alert shown last may decide, since the stored object belongs to that one.
    if (!m_deleteAlertView || &alertView != m_deleteAlertView.get())
        return;
    // Released whichever button was pressed. Only index 1 goes on to delete; the cancel button
    // just ends here.
    m_deleteAlertView.reset();
    // One delete at a time: a second would leave the first one's result unmatched and its HUD without an end.
    if (buttonIndex != 1 || m_deleteNimboOrChannelAction)
        return;
    const auto& item = m_nimboOrChannelToBeDeleted;
    std::shared_ptr<LKAction> action;
    // A channel is deleted by its uuid together with its revision, which is empty when there is
    // none. Without a uuid the action stays null, and that is reported as a failure below instead
    // of being dropped silently.
    if (auto nimbo = itemAs<LKNimbo>(item)) {
        action = LMActionDeleteNimbo::create(nimbo, self());
    } else if (auto channel = itemAs<LKChannel>(item)) {
        if (channel->uuid)
            action = LMActionDeleteChannel::create(*channel->uuid, channel->revId.value_or(""), self());
    } else {
        return;
    }
    // Shown before the null test on purpose: the failure text needs a HUD to appear on.
    showLoadingViewWithText(localizedWithName("Deleting %@", nameOf(item)));
    if (!action) {
        m_loadingView->failedWithText(localizedWithName("Couldn't delete %@", nameOf(item)));
        return;
    }
    startInto(m_deleteNimboOrChannelAction, action);
}

// The grid is not edited here; the list is fetched again. The type of the finished action chooses
// which one: a nimbo delete reloads the nimbos of both privacies, anything else the channels.
void LMMeViewController::didDeleteNimboOrChannel(const std::shared_ptr<LKAction>& action, const std::any&) {
    if (m_loadingView)
        m_loadingView->completedWithText(localizedWithName("Deleted %@", nameOf(m_nimboOrChannelToBeDeleted)));
    if (dynamic_cast<LMActionDeleteNimbo*>(action.get()))
        getMyNimbos();
    else
        getMyChannels();
}

// Nothing was taken out of the lists when the delete started, so there is nothing to put back.
void LMMeViewController::didFailToDeleteNimboOrChannel(const std::shared_ptr<LKAction>&, const platform::Error&) {
    if (m_loadingView)
        m_loadingView->failedWithText(localizedWithName("Couldn't delete %@", nameOf(m_nimboOrChannelToBeDeleted)));
}

// ---------------------------------------------------------------------------------------------------------------
// Moving

void LMMeViewController::moveButtonPressedInGridViewCell(LMNimboGridViewCell& cell) {
    auto* navigation = navigationController();
    // Without a navigation controller there is nowhere to push the screen, so this is tested
    // before it is built.
    if (!cell.nimbo() || !navigation)
        return;
    auto move = std::make_shared<LMMoveNimboViewController>(
        cell.nimbo(), m_selectedPrivacy, std::static_pointer_cast<LMMoveNimboViewControllerDelegate>(self()));
    move->setDataManager(dataManager());
    navigation->pushViewController(move, true);
}

// The screen is popped whatever the result. Only result 1 fetches the nimbos again, and that
// covers both privacies.
void LMMeViewController::moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController&, int result) {
    if (auto* navigation = navigationController())
        navigation->popViewController(true);
    if (result == 1)
        getMyNimbos();
}

// ---------------------------------------------------------------------------------------------------------------
// Map mode

bool LMMeViewController::mapMode() const { return m_myNimbosToolbar && m_myNimbosToolbar->mapButtonSelected(); }

// The toolbar's map button is the only place where the mode is stored, and mapMode() reads it back
// from there. Without a toolbar the mode is therefore off and cannot be turned on.
void LMMeViewController::setMapMode(bool on) {
    if (!m_myNimbosToolbar)
        return;
    m_myNimbosToolbar->setMapButtonSelected(on);
    // No editing on the map.
    m_myNimbosToolbar->setEditModeEnabled(!on);
}

void LMMeViewController::mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {
    // A second press during the slide would start from half-moved frames, and an open training
    // image covers the content, so both are ignored.
    if (m_animationInProgress || m_selectedNimbo || !isViewLoaded())
        return;
    // The mode flips before the slide begins, so during the animation mapMode() already answers
    // with the new state.
    setMapMode(!mapMode());
    m_animationInProgress = true;
    const bool entering = mapMode();
    const float w = view()->bounds().width();
    const Rect grid = m_nimbosGridView->frame();
    // Both stay under the join prompt, which must keep covering them.
    if (entering) {
        // The map starts one width to the right, level with the grid. With a width of 320 it
        // begins at x 320 and the shift of -320 brings it to 0, while the grid moves from 0 to
        // -320.
        m_mapView->setFrame({w, grid.y(), w, grid.height()});
        m_contentView->insertSubviewAbove(m_mapView, m_nimbosGridView.get());
    } else {
        // The grid was taken out of the hierarchy after the map came in, but its frame stayed one
        // width to the left. Put back there, a shift of +320 brings it from -320 to 0 and moves
        // the map from 0 to 320.
        m_contentView->insertSubviewAbove(m_nimbosGridView, m_subscribedChannelsTable.get());
    }
    const float shift = entering ? -w : w;
    // Copies of the shared pointers go into the animation, so it does not depend on the controller
    // still being there; the completion holds the controller only weakly.
    auto gridView = m_nimbosGridView;
    auto map = m_mapView;
    std::weak_ptr<LMMeViewController> weakSelf = self();
    View::animate(
        kMapSlideDuration,
        [gridView, map, shift] {
            gridView->setFrame(gridView->frame().offsetBy(shift, 0));
            map->setFrame(map->frame().offsetBy(shift, 0));
        },
        [weakSelf, entering](bool) {
            if (auto s = weakSelf.lock())
                s->mapModeAnimationDidFinish(entering);
        });
}

// The view that has left the screen is taken out of the hierarchy. The map gets its nimbos only
// now, after the slide, and by the privacy selected at this moment.
void LMMeViewController::mapModeAnimationDidFinish(bool entering) {
    if (entering) {
        m_nimbosGridView->removeFromSuperview();
        m_mapView->setHappenings(happenings(m_selectedPrivacy == kPrivacyPublic ? m_myPublicNimbos : m_myPrivateNimbos));
    } else {
        m_mapView->removeFromSuperview();
    }
    // Cleared last, once the views are in their final places, so that the next press of the map
    // button starts from a settled state.
    m_animationInProgress = false;
}

bool LMMeViewController::shouldAllowAccesoryControlForMapView(LMMapView&) { return false; }
