/*
 * Dims a busy screen behind a spinner and a caption, and supplies the small calculations for
 * screens, maps and distances that sit beside it. Each change of the darkener's visibility goes
 * through setIsShowingAnimated, which sets the spinner, the alpha and the delegate call together.
 * An address-search entry is read field by field through number and becomes a name with a map
 * region. Distance texts start from the user's location in the shared location manager, are
 * rounded to one significant figure and only then get their unit.
 */
#include "Kit/LumoraKit/Controls/darkener.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Kit/LumoraKit/Controls/graphicsutils.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"

using namespace platform::ui;

// ----- Darkener

Darkener::Darkener(Rect frame) : View(frame) {
    setBackgroundColor(Color::clear());
    setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_backgroundView = std::make_shared<View>(bounds());
    m_backgroundView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    m_backgroundView->setBackgroundColor(Color::white(0, 0.5f));
    // Kept at the back so that the half-transparent black does not cover the spinner and the
    // caption.
    insertSubviewAtIndex(m_backgroundView, 0);
    m_spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::WhiteLarge);
    m_spinner->setHidesWhenStopped(true);
    addSubview(m_spinner);
    m_caption = std::make_shared<Label>();
    m_caption->setBackgroundColor(Color::clear());
    m_caption->setTextColor(Color::whiteColor());
    m_caption->setTextAlignment(TextAlignment::Center);
    m_caption->setLineBreakMode(LineBreakMode::WordWrap);
    m_caption->setNumberOfLines(0);
    m_caption->setShadow(Color::darkGray(), {1, 1});
    addSubview(m_caption);
    // Starts hidden, and must come after the spinner exists because it stops it. The delegate is
    // still unset, so nobody is told.
    setIsShowingAnimated(false, false);
}

void Darkener::layoutSubviews() {
    const Rect b = bounds();
    const Size s = m_spinner->bounds().size;
    m_spinner->setCenter({b.midX(), b.midY()});
    // The caption fills the space under the spinner. In 320 by 480 with a spinner 36 high, top is
    // 240 + 18 = 258, and the inset leaves a frame from y 268 to 470, 300 wide.
    const float top = b.midY() + s.height / 2;
    m_caption->setFrame(Rect{0, top, b.width(), b.maxY() - top}.insetBy(10, 10));
}

void Darkener::setIsShowingAnimated(bool showing, bool animated) {
    // Set before the fade, so isShowing gives the new target at once and not the state on screen.
    m_isShowing = showing;
    if (showing)
        m_spinner->startAnimating();
    else
        m_spinner->stopAnimating();
    const float target = showing ? 1 : 0;
    // The weak reference lets the darkener be destroyed during a fade. The state is read when the
    // fade ends, so if it changed meanwhile, the delegate hears the newer value.
    auto finish = [weakSelf = weak_from_this()](bool) {
        auto self = std::static_pointer_cast<Darkener>(weakSelf.lock());
        if (!self)
            return;
        if (auto d = self->delegate.lock())
            d->darkenerDidFinishAnimation(*self, self->m_isShowing);
    };
    if (animated) {
        View::animate(kFadeDuration, 0, AnimationCurve::EaseInOut, [&] { setAlpha(target); }, finish);
    } else {
        setAlpha(target);
        // Without animation the delegate is called before this method returns.
        if (auto d = delegate.lock())
            d->darkenerDidFinishAnimation(*this, m_isShowing);
    }
}

// ----- LMScanningCircleLayer

LMScanningCircleLayer::LMScanningCircleLayer(float radius) : ShapeView(Rect{}) {
    // A square of side 2 * radius whose corners have that same radius is a circle, centred at
    // (radius, radius).
    path = GraphicsUtils::getRoundedRectangleRadius({0, 0, 2 * radius, 2 * radius}, radius);
    fillColor = Color::whiteColor();
    setAlpha(0.6f);
}

// ----- screen rectangles

namespace {
// Sorts the two sides and drops the origin: 568 by 320 becomes 320 by 568 at (0, 0). An
// application frame therefore loses its offset too.
Rect portrait(const Rect& r) {
    return {0, 0, std::min(r.width(), r.height()), std::max(r.width(), r.height())};
}
Rect landscape(const Rect& r) {
    return {0, 0, std::max(r.width(), r.height()), std::min(r.width(), r.height())};
}
} // namespace

Rect UIScreenLandscape::boundsPortrait(const Screen& s) { return portrait(s.bounds()); }
Rect UIScreenLandscape::boundsLandscape(const Screen& s) { return landscape(s.bounds()); }
Rect UIScreenLandscape::applicationFramePortrait(const Screen& s) { return portrait(s.applicationFrame()); }
Rect UIScreenLandscape::applicationFrameLandscape(const Screen& s) { return landscape(s.applicationFrame()); }

// ----- LMMapSearchResult

namespace {
// Follows the keys downwards and gives 0 as soon as one is missing or the value is not a number,
// so text such as "51.5" also reads as 0. The caller cannot tell that from a real 0.
double number(const nlohmann::json& object, std::initializer_list<const char*> path) {
    const nlohmann::json* node = &object;
    for (const char* key : path) {
        if (!node->is_object() || !node->contains(key))
            return 0;
        node = &(*node)[key];
    }
    return node->is_number() ? node->get<double>() : 0;
}
} // namespace

std::shared_ptr<LMMapSearchResult> LMMapSearchResult::searchResultWithJSONDictionary(const nlohmann::json& dictionary) {
    if (!dictionary.is_object())
        return nullptr;
    auto result = std::make_shared<LMMapSearchResult>();
    if (auto it = dictionary.find("formatted_address"); it != dictionary.end() && it->is_string())
        result->name = it->get<std::string>();
    const double swLat = number(dictionary, {"geometry", "viewport", "southwest", "lat"});
    const double swLng = number(dictionary, {"geometry", "viewport", "southwest", "lng"});
    const double neLat = number(dictionary, {"geometry", "viewport", "northeast", "lat"});
    const double neLng = number(dictionary, {"geometry", "viewport", "northeast", "lng"});
    // The centre is the result's own location while the deltas span the viewport, so the region
    // need not coincide with the viewport.
    result->region.centerLatitude = number(dictionary, {"geometry", "location", "lat"});
    result->region.centerLongitude = number(dictionary, {"geometry", "location", "lng"});
    result->region.latitudeDelta = calculateLatDelSouth(neLat, swLat);
    result->region.longitudeDelta = calculateLongDelWest(neLng, swLng);
    return result;
}

double LMMapSearchResult::calculateLatDelSouth(double north, double south) { return std::fabs(north - south); }

// With west 170 and east -170 the result is 360 - 170 - 170 = 20 degrees, where the plain
// difference would give 340.
double LMMapSearchResult::calculateLongDelWest(double east, double west) {
    // A viewport across the 180th meridian has its west edge east of its east edge.
    return west > east ? 360 - west + east : std::fabs(east - west);
}

// ----- distances

double LMHelpers::roundToSigFig(double x, int figures) {
    // The logarithm of 0 is not finite, so 0 has to leave here.
    if (x == 0 || !std::isfinite(x))
        return x;
    // The number of digits before the decimal point. For 347 and one figure: magnitude 3, p 1000,
    // s 10; 3.47 rounds to 3 and the result is 300.
    const double magnitude = std::floor(std::log10(std::fabs(x)) + 1);
    const double p = std::pow(10.0, magnitude);
    const double s = std::pow(10.0, figures);
    return p * std::round(s * x / p) / s;
}

std::string LMHelpers::stringForDistance(double d) {
    char text[32];
    if (d < 10)
        return "<10m";
    if (d > 100000)
        return ">100km";
    // Rounding comes before the choice of unit, so a value can move up a range: 96 becomes 100 and
    // reads "0.1km", 960 becomes 1000 and reads "1km".
    const double r = roundToSigFig(d, 1);
    if (r < 100)
        std::snprintf(text, sizeof text, "%dm", static_cast<int>(r));
    else if (r < 1000)
        std::snprintf(text, sizeof text, "%.1fkm", r / 1000);
    else
        std::snprintf(text, sizeof text, "%dkm", static_cast<int>(r / 1000));
    return text;
}

std::optional<std::string> LMHelpers::stringForHappeningDistance(const std::optional<LKLocation>& location) {
    const auto user = LMLocationManager::sharedManager().location();
    if (!location || !user)
        return std::nullopt;
    return stringForDistance(user->distanceFromLocation(*location));
}
