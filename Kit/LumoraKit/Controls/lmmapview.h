#pragma once

// Nimbos as pins on a map for the content screens: two pin sets (nimbos of followed channels, and nearby ones of
// other channels), each kept to 300 pins by dropping the farthest from the map's centre; a pin replaced when its
// nimbo's subscription changed; pin pictures by whose nimbo it is; the region's changes told to the screen.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/map/mapview.h"

class LMMapView;

class LMMapViewDelegate {
public:
    virtual ~LMMapViewDelegate() = default;
    virtual bool shouldAllowAccesoryControlForMapView(LMMapView&) = 0;
    virtual void loadHappeningsForMapViewAndCancelActions(LMMapView&, bool) {}
    virtual void didTapCalloutAccessoryControlWithAnnotationView(platform::ui::AnnotationView&) {}
};

// A nimbo as a map annotation.
class LMNimboAnnotation : public platform::ui::MapAnnotation {
public:
    explicit LMNimboAnnotation(std::shared_ptr<LKNimbo> nimbo) : nimbo(std::move(nimbo)) {}
    platform::ui::Coordinate coordinate() const override;
    std::string title() const override { return nimbo->title(); }
    std::string subtitle() const override { return nimbo->subtitle().value_or(""); }
    std::shared_ptr<LKNimbo> nimbo;
};

class LMMapView : public platform::ui::View {
public:
    explicit LMMapView(platform::ui::Rect frame = {});
    ~LMMapView() override;
    static constexpr std::size_t kPinLimit = 300;

    std::weak_ptr<LMMapViewDelegate> delegate;
    const std::shared_ptr<platform::ui::MapView>& mapView() const { return m_mapView; }
    float cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(float radius);

    platform::ui::CoordinateRegion region() const;
    void setRegionAnimated(const platform::ui::CoordinateRegion& region, bool animated);
    LKLocation location() const;
    void setLocation(const std::optional<LKLocation>& location);
    const platform::ui::CoordinateRegion& initialRegion() const { return m_initialRegion; }
    bool needToSetupInitialRegion() const { return m_needToSetupInitialRegion; }
    void layoutSubviews() override;

    void setHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void setHappeningsFromSubscribedChannels(const std::vector<std::shared_ptr<LKNimbo>>& nimbos, bool subscribed);
    void gotDBHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void gotTransientHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void loadPersistedHappeningsAnnotations(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void loadTransientHappeningsAnnotations(const std::vector<std::shared_ptr<LKNimbo>>& nimbos);
    void showAllHappenings();
    platform::ui::MapRect mapRectContainingAllHappeningAnnotations() const;
    static bool oldHappeningHasUpdatedPropertiesInNewHappening(const LKNimbo& oldNimbo, const LKNimbo& newNimbo);
    static bool coordinateRegionContainsLocationCoordinate(const platform::ui::CoordinateRegion& region, const LKLocation& c);

    // The pin sets, in the order their members came.
    const std::vector<std::shared_ptr<LKNimbo>>& persistedHappeningsSet() const { return m_persisted; }
    const std::vector<std::shared_ptr<LKNimbo>>& transientHappeningsSet() const { return m_transient; }
    // The annotation showing a nimbo object, or null.
    std::shared_ptr<LMNimboAnnotation> annotationFor(const LKNimbo& nimbo) const;
    // The local user's name, for the owner's pins; by default the data manager's local user.
    static std::function<std::optional<std::string>()>& localUserName();

private:
    struct MapDelegate;
    using NimboSet = std::vector<std::shared_ptr<LKNimbo>>;
    void reconcile(const std::vector<std::shared_ptr<LKNimbo>>& nimbos, NimboSet& set, std::size_t limit);
    void addPin(const std::shared_ptr<LKNimbo>& nimbo);
    void removePin(const std::shared_ptr<LKNimbo>& nimbo);
    static std::ptrdiff_t indexOf(const NimboSet& set, const LKNimbo& nimbo);
    std::shared_ptr<platform::ui::AnnotationView> viewForAnnotation(const std::shared_ptr<platform::ui::MapAnnotation>& annotation);
    void regionDidChangeAnimated(bool animated);
    void calloutTapped(platform::ui::AnnotationView& view);

    std::shared_ptr<platform::ui::MapView> m_mapView;
    std::shared_ptr<MapDelegate> m_mapDelegate;
    float m_cornerRadius = 0;
    NimboSet m_persisted;
    NimboSet m_transient;
    std::map<const LKNimbo*, std::shared_ptr<LMNimboAnnotation>> m_annotations;
    platform::ui::CoordinateRegion m_initialRegion;
    bool m_needToSetupInitialRegion = false;
};
