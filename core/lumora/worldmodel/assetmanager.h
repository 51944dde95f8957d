#pragma once

// The named assets of a nimbo: links that carry an asset name are not shown by themselves; a scripted overlay of
// the nimbo plays them. One Asset per name stands for the link's augmentation, which the augmentation store loads
// once the script has asked for it. Assets are used on the graphics thread only (the store hands loaded
// augmentations over there).

#include "core/augmentations/augmentation.h"
#include "core/augmentations/javascripthelper/assetinterfaces.h"
#include "core/lumora/worldmodel/contentrecords.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::lumora {

class Asset : public augmentations::Asset {
public:
    // Load states.
    enum { LoadWanted = 0, LoadNotWanted = 1, Loaded = 2 };
    // Play states.
    enum { Stopped = 0, Paused = 1, StartRequested = 2, Playing = 3, Finished = 4 };

    explicit Asset(std::shared_ptr<const NimboLink> link);
    ~Asset() override;

    // ---- what scripts drive
    const std::string& getLinkId() const override { return m_link->id; }
    void update(double time) override;
    bool isActive() const override;
    void draw(const augmentations::SE3d& pose, const augmentations::Matrix4d& projection, int viewNumber) override;
    void initGL() override;
    bool isReady() override;
    void releaseGL() override;
    void reset() override;
    void start() override;
    void stop() override;
    void pause() override;
    void load() override;
    // Drops the augmentation (its GL resources first).
    void unload() override;
    int getLayer() const override { return m_state->layer; }
    void setLayer(int layer) override { m_state->layer = layer; }
    const std::vector<Vector3d>& getAnchorPoints() const override { return m_state->anchorPoints; }
    void setAnchorPoints(const std::vector<Vector3d>& points) override;
    void addEventHandler(augmentations::AssetEventHandler* handler) override;
    void removeEventHandler(augmentations::AssetEventHandler* handler) override;
    bool intersect(const augmentations::TouchEventBase& touch, double* distance) override;
    void touch(const augmentations::TouchEventBase& touch, double distance) override;

    // ---- what the augmentation store uses
    std::shared_ptr<const NimboLink> getLink() const { return m_link; }
    std::shared_ptr<const Overlay> getOverlay() const { return m_overlay; }
    void setOverlay(std::shared_ptr<const Overlay> overlay) { m_overlay = std::move(overlay); }
    std::shared_ptr<augmentations::Augmentation> getAugmentation() const { return m_augmentation; }
    bool isLoadWanted() const { return m_state->loadState == LoadWanted; }
    bool isLoading() const { return m_state->loading; }
    void markLoading() { m_state->loading = true; }
    // A loaded augmentation arrives: kept (and started when a start waits) only while the load is wanted; the
    // caller destroys one that was not kept.
    void setAugmentation(const std::shared_ptr<augmentations::Augmentation>& augmentation);
    void resignAugmentation();

    int getLoadState() const { return m_state->loadState; }
    int getPlayState() const { return m_state->playState; }

private:
    struct State {
        int loadState = LoadNotWanted;
        int playState = Stopped;
        bool glReady = false;
        bool loading = false;
        std::vector<Vector3d> anchorPoints;
        int layer = 0;
    };

    void notify(int code);

    std::shared_ptr<const Overlay> m_overlay;
    std::shared_ptr<const NimboLink> m_link;
    std::shared_ptr<augmentations::Augmentation> m_augmentation;
    std::vector<augmentations::AssetEventHandler*> m_eventHandlers;
    std::unique_ptr<State> m_state;
};

class AssetManager : public augmentations::AssetFactory {
public:
    AssetManager() = default;
    ~AssetManager() override;

    // Empty when no link carries the name.
    augmentations::AssetPtr getAsset(const std::string& name) override;
    // One asset per asset name; a later link with a name already used replaces the earlier one (logged).
    void addAssets(const std::vector<NimboLinkPtr>& links);
    void resignAssets();
    // The assets without an augmentation, in name order.
    std::vector<std::shared_ptr<Asset>> getUnloadedAssets() const;

private:
    std::map<std::string, std::shared_ptr<Asset>> m_assets;
};

} // namespace orvanta::lumora
