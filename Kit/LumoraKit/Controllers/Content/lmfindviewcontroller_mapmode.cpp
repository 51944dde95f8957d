// The search screen's map mode: for now the list alone; the map button does nothing yet.

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"

#include "Kit/LumoraKit/Controls/lmtableview.h"

void LMFindViewController::loadMapModeViews(platform::ui::View&) {}

void LMFindViewController::setupMapModeSubViews() {}

bool LMFindViewController::mapModeActionDidFinish(const std::shared_ptr<LKAction>&, const std::any&) { return false; }

bool LMFindViewController::mapModeActionDidFail(const std::shared_ptr<LKAction>&, const platform::Error&) {
    return false;
}

void LMFindViewController::tearDownMapMode() { cancelMapActions(); }

void LMFindViewController::buttonPressed() {}

void LMFindViewController::loadNearbyHappenings() {}

void LMFindViewController::mapViewRegionLatidudeDeltaLongitudeDelta(double* latitudeDelta, double* longitudeDelta) const {
    if (latitudeDelta)
        *latitudeDelta = 0;
    if (longitudeDelta)
        *longitudeDelta = 0;
}

void LMFindViewController::setRegionForAddress(const std::string&) {}

void LMFindViewController::cancelMapActions() {
    cancelSlot(m_getHappeningsAction);
    cancelSlot(m_getUnsubscribedHappeningsAction);
    cancelSlot(m_subscribedChannelsAction);
    cancelSlot(m_unsubscribedChannelsAction);
}

void LMFindViewController::channelSubscriptionChanged(const platform::Notification&) {}

bool LMFindViewController::shouldAllowAccesoryControlForMapView(LMMapView&) { return true; }

void LMFindViewController::loadHappeningsForMapViewAndCancelActions(LMMapView&, bool) {}

void LMFindViewController::didTapCalloutAccessoryControlWithAnnotationView(platform::ui::AnnotationView&) {}
