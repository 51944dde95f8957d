#pragma once

// What a scripted augmentation needs of the content it composes: the assets of its nimbo (other augmentations,
// named by the links that carry an asset name), the factory that finds them by name, and the handler that hears
// their events. The content store implements the first two; the script host implements the handler.

#include "core/augmentations/anchorgeometry.h"
#include "core/augmentations/event/touchevents.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"

#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {

// Event codes an asset raises, in the order scripts know them.
enum AssetEventCode {
    AssetEventLoad = 0,
    AssetEventEnd = 1,
    AssetEventTap = 2,
    AssetEventDoubleTap = 3,
    AssetEventPinch = 4,
    AssetEventRotate = 5,
    AssetEventSwipe = 6,
    AssetEventTouch = 7,
};

class AssetEventHandler {
public:
    virtual ~AssetEventHandler() = default;
    // Any thread.
    virtual void onAssetEvent(int code) = 0;
};

class Asset {
public:
    virtual ~Asset() = default;

    // The id of the link the asset stands for (the content records sit below this library, so the link itself is
    // not named here).
    virtual const std::string& getLinkId() const = 0;
    // Advances its augmentation; raises AssetEventEnd once when it has finished.
    virtual void update(double time) = 0;
    // Has its augmentation and is not stopped; only active assets are drawn, hit-tested and touched.
    virtual bool isActive() const = 0;
    // viewNumber -1 draws for the off-screen view.
    virtual void draw(const numerics::SE3<double>& pose, const numerics::Matrix<4, 4, double>& projection,
                      int viewNumber) = 0;
    virtual void initGL() = 0;
    virtual bool isReady() = 0;
    virtual void releaseGL() = 0;
    virtual void reset() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    // Requests the augmentation; AssetEventLoad once it is there.
    virtual void load() = 0;
    virtual void unload() = 0;
    virtual int getLayer() const = 0;
    virtual void setLayer(int layer) = 0;
    virtual const std::vector<Vector3d>& getAnchorPoints() const = 0;
    virtual void setAnchorPoints(const std::vector<Vector3d>& points) = 0;
    // A handler already registered is not added again.
    virtual void addEventHandler(AssetEventHandler* handler) = 0;
    virtual void removeEventHandler(AssetEventHandler* handler) = 0;
    virtual bool intersect(const TouchEventBase& touch, double* distance) = 0;
    // A touch chosen for this asset; raises the touch events.
    virtual void touch(const TouchEventBase& touch, double distance) = 0;
};

using AssetPtr = std::shared_ptr<Asset>;

class AssetFactory {
public:
    virtual ~AssetFactory() = default;
    // Empty when no link carries the name.
    virtual AssetPtr getAsset(const std::string& name) = 0;
};

} // namespace orvanta::augmentations
