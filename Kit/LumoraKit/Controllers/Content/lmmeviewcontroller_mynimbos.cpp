// The profile's My Nimbos section: the user's own channels and nimbos of one privacy.
// (A first cut: the section's reads start, and the join prompt follows the section; the lists and the grid come
// next.)

#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"

#include "Kit/LumoraKit/Controls/lmmynimbostoolbar.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"

void LMMeViewController::getMyNimbos() {
    cancelLoadingMyNimbos();
    startInto(m_getMyPrivateNimbosAction, LMActionGetMyPrivateNimbos::create(self()));
    startInto(m_getMyPublicNimbosAction, LMActionGetMyPublicNimbos::create(self()));
    adjustActivityIndicator();
}

void LMMeViewController::getMyChannels() {
    cancelLoadingMyChannels();
    startInto(m_getMyChannelsAction, LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsMine, self()));
    adjustActivityIndicator();
}
void LMMeViewController::cancelLoadingMyNimbos() {
    cancelSlot(m_getMyPrivateNimbosAction);
    cancelSlot(m_getMyPublicNimbosAction);
}
void LMMeViewController::cancelLoadingMyChannels() { cancelSlot(m_getMyChannelsAction); }

void LMMeViewController::didGetMyPrivateNimbos(const std::any&) {
    if (!isLoadingSection(kSectionMyNimbos))
        finishedLoadingSection(kSectionMyNimbos);
}
void LMMeViewController::didGetMyPublicNimbos(const std::any& result) { didGetMyPrivateNimbos(result); }
void LMMeViewController::didGetMyChannels(const std::any& result) { didGetMyPrivateNimbos(result); }
void LMMeViewController::didFailToLoadMyNimbos(const platform::Error&) { cancelLoadingSection(kSectionMyNimbos); }
void LMMeViewController::didGetWorldsThumbnails(int, const std::any&) {}
void LMMeViewController::didFailToGetWorldsThumbnails(int, const platform::Error&) {}
void LMMeViewController::didDeleteNimboOrChannel(const std::shared_ptr<LKAction>&, const std::any&) {}
void LMMeViewController::didFailToDeleteNimboOrChannel(const std::shared_ptr<LKAction>&, const platform::Error&) {}
void LMMeViewController::didGetTrainingImage(const std::any&) {}
void LMMeViewController::didFailToGetTrainingImage(const platform::Error&) {}

void LMMeViewController::filterChanged() {}
void LMMeViewController::setSelectedPrivacy(int privacy) { m_selectedPrivacy = privacy; }

void LMMeViewController::adjustBlockFeatureView() {
    if (!m_blockFeatureView || m_tabState == kSectionAccount)
        return;
    const bool prompt = m_tabState == kSectionMyNimbos && m_selectedPrivacy == kPrivacyPublic && !getUser();
    m_blockFeatureView->setHidden(!prompt);
}

void LMMeViewController::setupToolbar() {}
std::vector<LMMeViewController::GridItem> LMMeViewController::getContentForPrivacy(int) const { return {}; }
std::vector<std::shared_ptr<LKNimbo>> LMMeViewController::happenings(const std::vector<std::shared_ptr<LKNimbo>>&) {
    return {};
}
bool LMMeViewController::hasLocationNimbo(const std::vector<std::shared_ptr<LKNimbo>>&) { return false; }
std::string LMMeViewController::revisionForNimboOrChannel(const GridItem&) { return {}; }
bool LMMeViewController::needGridReloadForNewContentExistingContent(const std::vector<GridItem>&,
                                                                     const std::vector<GridItem>&) {
    return false;
}
bool LMMeViewController::mapMode() const { return m_myNimbosToolbar && m_myNimbosToolbar->mapButtonSelected(); }
void LMMeViewController::setMapMode(bool) {}
void LMMeViewController::mapModeAnimationDidFinish(bool) {}
void LMMeViewController::showTrainingImageForNimbo(const std::shared_ptr<LKNimbo>&) {}
void LMMeViewController::hideTraningImage() {}
void LMMeViewController::addNimboPressed() {}
void LMMeViewController::addChannelPressed() {}
void LMMeViewController::actionSheetClickedButtonAtIndex(int) {}

void LMMeViewController::mapButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {}
void LMMeViewController::addButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {}
void LMMeViewController::editButtonPressedInMyNimbosToolbar(LMMyNimbosToolbar&) {}
int LMMeViewController::numberOfSectionsInCollectionView(platform::ui::CollectionView&) { return 1; }
int LMMeViewController::collectionViewNumberOfItemsInSection(platform::ui::CollectionView&, int) { return 0; }
std::shared_ptr<platform::ui::CollectionViewCell> LMMeViewController::collectionViewCellForItemAtIndexPath(
    platform::ui::CollectionView&, const platform::ui::IndexPath&) {
    return nullptr;
}
void LMMeViewController::collectionViewDidSelectItemAtIndexPath(platform::ui::CollectionView&,
                                                                const platform::ui::IndexPath&) {}
void LMMeViewController::deleteButtonPressedInGridViewCell(LMGridViewCell&) {}
void LMMeViewController::moveButtonPressedInGridViewCell(LMNimboGridViewCell&) {}
void LMMeViewController::alertViewDidDismissWithButtonIndex(LMAlertView&, int) {}
void LMMeViewController::accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController&, int) {}
void LMMeViewController::createChannelViewControllerDidFinishWithChannel(LMCreateChannelViewController&,
                                                                         const std::shared_ptr<LKChannel>&) {}
void LMMeViewController::moveNimboViewControllerDidFinishWithResult(LMMoveNimboViewController&, int) {}
void LMMeViewController::nimboTrainingImageViewDidFinish(LMNimboTrainingImageView&) {}
bool LMMeViewController::shouldAllowAccesoryControlForMapView(LMMapView&) { return false; }
