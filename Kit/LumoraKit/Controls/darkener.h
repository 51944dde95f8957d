#pragma once

// Small pieces several screens share: the darkener over a busy screen, the scanning circle, portrait and
// landscape screen rectangles, address-search results, rounding and the distance text.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class Darkener;

class DarkenerDelegate {
public:
    virtual ~DarkenerDelegate() = default;
    virtual void darkenerDidFinishAnimation(Darkener&, bool /*isShowing*/) {}
};

class Darkener : public platform::ui::View {
public:
    explicit Darkener(platform::ui::Rect frame = {});
    static std::shared_ptr<Darkener> darkenerWithFrame(platform::ui::Rect frame) { return std::make_shared<Darkener>(frame); }

    bool isShowing() const { return m_isShowing; }
    void setIsShowing(bool showing) { setIsShowingAnimated(showing, false); }
    void setIsShowingAnimated(bool showing, bool animated);
    const std::shared_ptr<platform::ui::View>& backgroundView() const { return m_backgroundView; }
    const std::shared_ptr<platform::ui::ActivityIndicatorView>& spinner() const { return m_spinner; }
    const std::shared_ptr<platform::ui::Label>& caption() const { return m_caption; }
    std::weak_ptr<DarkenerDelegate> delegate;

    void layoutSubviews() override;
    static constexpr double kFadeDuration = 0.5;

private:
    std::shared_ptr<platform::ui::View> m_backgroundView;
    std::shared_ptr<platform::ui::ActivityIndicatorView> m_spinner;
    std::shared_ptr<platform::ui::Label> m_caption;
    bool m_isShowing = false;
};

// One white translucent disc of the scanning animation.
class LMScanningCircleLayer : public platform::ui::ShapeView {
public:
    explicit LMScanningCircleLayer(float radius);
};

// The screen's rectangles as in portrait or in landscape, whatever the orientation.
struct UIScreenLandscape {
    static platform::ui::Rect boundsPortrait(const platform::ui::Screen& screen);
    static platform::ui::Rect boundsLandscape(const platform::ui::Screen& screen);
    static platform::ui::Rect applicationFramePortrait(const platform::ui::Screen& screen);
    static platform::ui::Rect applicationFrameLandscape(const platform::ui::Screen& screen);
};

struct LMMapRegion {
    double centerLatitude = 0;
    double centerLongitude = 0;
    double latitudeDelta = 0;
    double longitudeDelta = 0;
};

// One result of an address search: a name and the map region to show.
class LMMapSearchResult {
public:
    // Null for a null (or non-object) entry. Missing fields read as empty and 0.
    static std::shared_ptr<LMMapSearchResult> searchResultWithJSONDictionary(const nlohmann::json& dictionary);
    static double calculateLatDelSouth(double north, double south);
    static double calculateLongDelWest(double east, double west);

    std::string name;
    LMMapRegion region;
};

struct LMHelpers {
    // x rounded to n significant figures, halves away from zero.
    static double roundToSigFig(double x, int figures);
    // "<10m", "%dm", "%.1fkm", "%dkm" or ">100km" for the distance from the user to location; none without either.
    static std::optional<std::string> stringForHappeningDistance(const std::optional<LKLocation>& location);
    // The same text for a distance in metres.
    static std::string stringForDistance(double metres);
};
