/*
 * Passes augmentation calls on to objects supplied by the host program. For an Application, poses,
 * projections, anchor points and touch rays are first narrowed to float, and touches are copied
 * into the application's own record types. The wrapper keeps a finished flag of its own, which
 * onUpdate sets and onRewind clears, so that the end is announced once per run. Its destructor
 * gives the application back to the loader, whereas the inside-out wrapper deletes its content
 * itself.
 */
#include "core/augmentations/augmentationapplication.h"

#include "core/augmentations/augmentationfactory.h"

#include <memory>
#include <stdexcept>

namespace orvanta::augmentations {

namespace {

// The application's own record of a touch; it lives only for one call.
std::unique_ptr<Application::TouchEvent> convertTouch(const TouchEventBase& touch) {
    // The tests run in order and the first match wins, so a touch class that derives from another
    // has to be tested before its base.
    std::unique_ptr<Application::TouchEvent> out;
    if (dynamic_cast<const TouchEventDoubleTap*>(&touch)) {
        out = std::make_unique<Application::DoubleTap>();
    } else if (auto* pinch = dynamic_cast<const TouchEventPinch*>(&touch)) {
        auto converted = std::make_unique<Application::Pinch>();
        converted->m_scale = pinch->m_scale;
        converted->m_angle = pinch->m_angle;
        out = std::move(converted);
    } else if (auto* rotate = dynamic_cast<const TouchEventRotate*>(&touch)) {
        auto converted = std::make_unique<Application::Rotate>();
        converted->m_angle = rotate->m_angle;
        out = std::move(converted);
    } else if (dynamic_cast<const TouchEventSwipe*>(&touch)) {
        out = std::make_unique<Application::Swipe>();
    } else if (dynamic_cast<const TouchEventTouch*>(&touch)) {
        out = std::make_unique<Application::Touch>();
    } else if (dynamic_cast<const TouchEventTap*>(&touch)) {
        out = std::make_unique<Application::Tap>();
    } else {
        throw std::runtime_error("Unknown Touch type for application");
    }
    for (int i = 0; i < 3; ++i) {
        out->m_rayOrigin[i] = static_cast<float>(touch.m_rayOrigin[i]);
        out->m_rayDirection[i] = static_cast<float>(touch.m_rayDirection[i]);
    }
    // Phases outside 1 to 4 become 0: a 3 stays 3, while 5 or -1 gives 0.
    out->m_phase = touch.m_phase >= 1 && touch.m_phase <= 4 ? touch.m_phase : 0;
    return out;
}

// Writes both matrices row by row: element (1, 2) lands at index 4 * 1 + 2 = 6, and the last
// column at 3, 7, 11 and 15.
void toFloatRows(const SE3d& pose, const Matrix4d& projection, float modelView[16], float proj[16]) {
    const Matrix4d m = pose.toMatrix4d();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            modelView[4 * r + c] = static_cast<float>(m(r, c));
            proj[4 * r + c] = static_cast<float>(projection(r, c));
        }
}

} // namespace

AugmentationApplication::AugmentationApplication(Application* application, ApplicationLoader* loader)
    : m_application(application), m_loader(loader) {
    // A throw here means the destructor does not run, so the loader is not handed a null
    // application.
    if (!application)
        throw std::invalid_argument("AugmentationApplication needs an application");
}

// Without a loader nothing is released here, and the application stays with whoever passed it in.
AugmentationApplication::~AugmentationApplication() {
    if (m_loader)
        m_loader->releaseApplication(m_application);
}

void AugmentationApplication::anchorPointsChanged(const std::vector<Vector3d>& points) {
    std::vector<Application::Vector3f> converted;
    converted.reserve(points.size());
    for (const auto& p : points)
        converted.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    m_application->anchorPointsChanged(converted);
}

void AugmentationApplication::onRewind() {
    m_application->onRewind();
    m_finished = false;
}

void AugmentationApplication::onUpdate(double time) {
    m_application->onUpdate(time);
    if (!m_finished && m_application->hasFinished()) {
        // Set before firing, so an update reached from within the calls to action would not fire
        // them a second time.
        m_finished = true;
        fireCallToActions(CTATriggerOnEnd);
    }
}

void AugmentationApplication::onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) {
    float modelView[16], proj[16];
    toFloatRows(pose, projection, modelView, proj);
    m_application->onDraw(modelView, proj, opacity);
}

void AugmentationApplication::onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) {
    float modelView[16], proj[16];
    toFloatRows(pose, projection, modelView, proj);
    m_application->onDrawOffscreen(modelView, proj, opacity);
}

bool AugmentationApplication::intersect(const TouchEventBase& touch, double* distance) {
    // An unknown kind of touch throws here, before the application is called.
    const auto converted = convertTouch(touch);
    return m_application->intersect(converted.get(), distance);
}

void AugmentationApplication::onTouch(const TouchEventBase& touch, double distance) {
    const auto converted = convertTouch(touch);
    m_application->onTouch(converted.get(), distance);
}

AugmentationInsideOut::AugmentationInsideOut(InsideOutContent* content) : m_content(content) {
    if (!content)
        throw std::invalid_argument("AugmentationInsideOut needs its content");
}

// The virtual destructor of ApplicationObject makes this run the destructor of the host's own
// class.
AugmentationInsideOut::~AugmentationInsideOut() { delete m_content; }

} // namespace orvanta::augmentations
