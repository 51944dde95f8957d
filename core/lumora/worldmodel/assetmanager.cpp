/*
 * Lets a script load, play and touch the augmentation behind a link, which may arrive long after
 * the script first asks for it. An asset keeps a load state and a play state side by side: start
 * or load marks the augmentation as wanted, setAugmentation accepts it and carries out a waiting
 * start, and unload returns both states to their beginning. Updating, drawing and touching pass
 * through isActive, so they do nothing without an augmentation or while stopped. The manager maps
 * asset names to these assets.
 */
#include "core/lumora/worldmodel/assetmanager.h"

#include "core/augmentations/event/touchevents.h"
#include "vision/visualtracking/common/logger.h"

#include <GLES2/gl2.h>

#include <algorithm>

namespace orvanta::lumora {

using namespace augmentations;

namespace {
constexpr int kCodeDuplicateAsset = 40012;
}

// The link must not be null. Its points and layer are copied into the state, so a script can
// change them while the shared link stays as it is.
Asset::Asset(std::shared_ptr<const NimboLink> link) : m_link(std::move(link)), m_state(std::make_unique<State>()) {
    m_state->anchorPoints = m_link->placement.anchorPoints;
    m_state->layer = m_link->layer;
}

Asset::~Asset() = default;

void Asset::notify(int code) {
    // A copy: a handler may take itself off the list.
    const std::vector<AssetEventHandler*> handlers = m_eventHandlers;
    for (AssetEventHandler* handler : handlers)
        handler->onAssetEvent(code);
}

// Paused and Finished count as active, so the asset is still drawn and touchable in those states.
bool Asset::isActive() const { return m_augmentation && m_state->playState != Stopped; }

void Asset::update(double time) {
    if (!isActive())
        return;
    m_augmentation->update(time);
    if (m_augmentation->hasFinished() && m_state->playState != Finished) {
        // The state changes before the handlers run: the end is reported once, and a handler that
        // calls stop finds Finished and can rewind.
        m_state->playState = Finished;
        notify(AssetEventEnd);
    }
}

void Asset::draw(const SE3d& pose, const Matrix4d& projection, int viewNumber) {
    if (!isActive())
        return;
    // GL is set up before the readiness check, so an augmentation that is not ready yet is still
    // initialised.
    initGL();
    if (!m_augmentation->isReady())
        return;
    // Negative like the slots' offset, so that a higher layer wins the depth test here too.
    const auto offset = static_cast<GLfloat>(-m_state->layer);
    glPolygonOffset(offset, offset);
    // A negative view number selects offscreen drawing.
    m_augmentation->draw(pose, projection, viewNumber < 0);
}

void Asset::initGL() {
    if (!m_augmentation || m_state->glReady)
        return;
    m_augmentation->ensureGLInitialised();
    m_state->glReady = true;
}

bool Asset::isReady() { return m_augmentation && m_augmentation->isReady(); }

void Asset::releaseGL() {
    if (!m_augmentation || !m_state->glReady)
        return;
    m_augmentation->releaseGLIfInitialised();
    m_state->glReady = false;
}

void Asset::reset() {
    // Relies on the numeric order of the play states; only Stopped falls outside the range.
    if (m_state->playState < Paused || m_state->playState > Finished)
        return;
    if (m_augmentation)
        m_augmentation->reset();
    m_state->playState = Stopped;
}

void Asset::start() {
    if (!m_augmentation && m_state->loadState == LoadNotWanted)
        load();
    // Also relies on that order: Playing and Finished return here, while Paused (1) goes on, so
    // start resumes a paused asset. Finished needs a reset first.
    if (m_state->playState > StartRequested)
        return;
    // Without an augmentation the state stays here, and setAugmentation completes the start.
    m_state->playState = StartRequested;
    if (m_augmentation) {
        m_augmentation->start();
        m_state->playState = Playing;
    }
}

void Asset::stop() { reset(); }

void Asset::pause() {
    if (m_state->playState != StartRequested && m_state->playState != Playing)
        return;
    if (m_augmentation)
        m_augmentation->pause();
    m_state->playState = Paused;
}

void Asset::load() {
    // The first call just records the wish, which the store reads through isLoadWanted. Further
    // calls, wanted or loaded, notify at once.
    if (!m_augmentation && m_state->loadState == LoadNotWanted) {
        m_state->loadState = LoadWanted;
        return;
    }
    notify(AssetEventLoad);
}

void Asset::unload() {
    if (m_augmentation) {
        releaseGL(); // this is the graphics thread: the GL resources go with it, not later without a context
        m_augmentation.reset();
    }
    m_state->glReady = false;
    // An augmentation that arrives after this is refused by setAugmentation. The layer, anchor
    // points and handlers are kept.
    m_state->loadState = LoadNotWanted;
    m_state->playState = Stopped;
}

void Asset::setAnchorPoints(const std::vector<Vector3d>& points) {
    // getAnchorPoints hands out a reference to this same vector, so a caller may pass it straight
    // back; the copy is then skipped.
    if (&points != &m_state->anchorPoints)
        m_state->anchorPoints = points;
    if (m_augmentation)
        m_augmentation->setAnchorPoints(m_state->anchorPoints);
}

void Asset::addEventHandler(AssetEventHandler* handler) {
    // Handlers are held as plain pointers and not owned, so one must be removed before it is
    // destroyed. Adding it twice would deliver its events twice.
    if (std::find(m_eventHandlers.begin(), m_eventHandlers.end(), handler) == m_eventHandlers.end())
        m_eventHandlers.push_back(handler);
}

void Asset::removeEventHandler(AssetEventHandler* handler) {
    const auto found = std::find(m_eventHandlers.begin(), m_eventHandlers.end(), handler);
    if (found != m_eventHandlers.end())
        m_eventHandlers.erase(found);
}

bool Asset::intersect(const TouchEventBase& touch, double* distance) {
    return isActive() && m_augmentation->hitTest(touch, distance);
}

void Asset::touch(const TouchEventBase& touch, double) {
    if (!isActive())
        return;
    // Taps count in any phase; the other gestures are reported when they end, so a moving pinch
    // sends nothing.
    const bool ended = touch.m_phase == TouchPhaseEnded;
    if (dynamic_cast<const TouchEventTap*>(&touch))
        notify(AssetEventTap);
    else if (dynamic_cast<const TouchEventDoubleTap*>(&touch))
        notify(AssetEventDoubleTap);
    else if (ended && dynamic_cast<const TouchEventPinch*>(&touch))
        notify(AssetEventPinch);
    else if (ended && dynamic_cast<const TouchEventRotate*>(&touch))
        notify(AssetEventRotate);
    else if (ended && dynamic_cast<const TouchEventSwipe*>(&touch))
        notify(AssetEventSwipe);
    else if (ended && dynamic_cast<const TouchEventTouch*>(&touch))
        notify(AssetEventTouch);
}

void Asset::setAugmentation(const std::shared_ptr<Augmentation>& augmentation) {
    if (m_state->loadState == LoadWanted && augmentation) {
        m_state->loadState = Loaded;
        m_augmentation = augmentation;
        // The quad's corners p0, p1 and p2 (the fourth corner is derived from them).
        const std::vector<Vector3d> corners = m_augmentation->getAnchorPoints();
        if (corners.size() == 4)
            m_state->anchorPoints = {corners[0], corners[1], corners[3]};
        else if (m_state->anchorPoints.size() == 3)
            m_augmentation->setAnchorPoints(m_state->anchorPoints);
        notify(AssetEventLoad);
        // Checked after the notification, because a handler may have called start, stop or unload.
        // In each of those cases the state is no longer StartRequested, and the augmentation is
        // not touched here.
        if (m_state->playState == StartRequested) {
            m_augmentation->start();
            m_state->playState = Playing;
        }
    }
    // Cleared for a refused or null arrival too, so that a later load can be tried.
    m_state->loading = false;
}

void Asset::resignAugmentation() {
    if (m_augmentation)
        m_augmentation->resign();
}

AssetManager::~AssetManager() = default;

AssetPtr AssetManager::getAsset(const std::string& name) {
    const auto found = m_assets.find(name);
    return found == m_assets.end() ? nullptr : found->second;
}

void AssetManager::addAssets(const std::vector<NimboLinkPtr>& links) {
    for (const NimboLinkPtr& link : links) {
        // Links without an asset name are not assets.
        if (!link || link->assetId.empty())
            continue;
        if (m_assets.count(link->assetId))
            vision::lumoraLogger.log("Multiple Assets with this name: " + link->assetId +
                                         " for NimboLink: " + link->id,
                                     vision::LOG_WARNING, kCodeDuplicateAsset);
        // Replaces the manager's entry only; whoever still holds the earlier asset keeps it alive.
        m_assets[link->assetId] = std::make_shared<Asset>(link);
    }
}

void AssetManager::resignAssets() {
    for (auto& [name, asset] : m_assets)
        asset->resignAugmentation();
}

std::vector<std::shared_ptr<Asset>> AssetManager::getUnloadedAssets() const {
    std::vector<std::shared_ptr<Asset>> unloaded;
    // Includes assets that no script has asked for and those already loading; the caller can tell
    // them apart by isLoadWanted and isLoading.
    for (const auto& [name, asset] : m_assets)
        if (!asset->getAugmentation())
            unloaded.push_back(asset);
    return unloaded;
}

} // namespace orvanta::lumora
