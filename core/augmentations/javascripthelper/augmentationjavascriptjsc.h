#pragma once

// An overlay whose behaviour is a script shipped as its data file. It draws nothing of its own: the script plays
// the nimbo's other augmentations (assets), hears a start, a per-frame tick and a reset, and asks the kit to open
// URLs or leave full screen. Scripts come from content and are not trusted: they see only the kit's own global
// names, run under time limits, and are bounded in assets, handlers and log text.
//
// The script host is made on first use on the graphics thread (that is when the script runs) and used only there.

#include "core/augmentations/augmentation.h"
#include "core/augmentations/javascripthelper/assetinterfaces.h"

#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations {

class AugmentationJavascript : public Augmentation {};

class AugmentationJavascriptJavaScriptCore : public AugmentationJavascript {
public:
    class Internal;

    // Limits on what a script may do.
    static constexpr size_t kMaxScriptBytes = 1 << 20;
    static constexpr double kTopLevelTimeLimit = 0.05; // seconds for the script's top level
    static constexpr double kHandlerTimeLimit = 0.02;  // seconds for each handler call
    static constexpr size_t kMaxAssets = 64;
    static constexpr size_t kMaxHandlersPerEvent = 1024;
    static constexpr size_t kMaxLogBytes = 1024;

    // Reads nothing yet. A null factory raises std::runtime_error.
    AugmentationJavascriptJavaScriptCore(const std::string& scriptPath, AssetFactory* assetFactory);
    ~AugmentationJavascriptJavaScriptCore() override;

    // True until the script has started; then true once the script has set "showSpinner" to a false value.
    bool isReady() override;

    // The script host, made (and the script run) on the first call. A failure stores nothing, so the next call
    // tries again, except after the script overran its time limit, which stays an error.
    Internal* getInternal();
    // The script host; raises when it has not been made.
    Internal* requireInternal();
    // The assets that are active, highest layer first, name order among equal layers.
    std::vector<AssetPtr> getActiveAssets();

protected:
    void onRewind() override;
    void onUpdate(double time) override;
    void initGL() override;
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void releaseGL() override;
    bool intersect(const TouchEventBase& touch, double* distance) override;
    void onTouch(const TouchEventBase& touch, double distance) override;

private:
    void drawAssets(const SE3d& pose, const Matrix4d& projection, int viewNumber);
    AssetPtr chooseTouchedAsset(const TouchEventBase& touch, double* distance);

    std::unique_ptr<Internal> m_internal;
    std::string m_scriptPath;
    AssetFactory* m_assetFactory;
    bool m_setupTimedOut = false;
};

} // namespace orvanta::augmentations
