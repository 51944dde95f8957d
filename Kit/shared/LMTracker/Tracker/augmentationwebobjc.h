#pragma once

// Web overlays on the engine: the augmentation of a web page (overlay type 10) and the factory that makes it in
// place of the core's. The page is a real web view the Tracker makes on the main thread; its latest picture is
// drawn on the graphics thread as a texture on the overlay's anchor quad, in the pose the engine found, so that the
// page stands on the picture in the camera's perspective and between the GL views like any other overlay. Touches
// on the quad go back through the pose to the page's own coordinates and reach it as DOM events.

#include <memory>
#include <mutex>
#include <string>

#include "core/augmentations/anchorgeometry.h"
#include "core/augmentations/augmentation.h"
#include "core/augmentations/augmentationfactory.h"

class LMAugmentationWebView;

class AugmentationWebObjC : public orvanta::augmentations::Augmentation {
public:
    // The longer side of the page's view, in points.
    static constexpr float kLongerSide = 480;

    // native (not owned) is where views are asked for; folder is the overlay's data folder, the only place its
    // bundled pages ("lumora-bundle:///name") come from.
    AugmentationWebObjC(std::string url, std::string folder,
                        orvanta::augmentations::AugmentationNativeCallback* native);
    ~AugmentationWebObjC() override;

    const std::string& url() const { return m_url; }
    const std::string& folder() const { return m_folder; }
    // Main thread, through the view's creation callback: "Inserting webView more than once" (std::runtime_error)
    // when a view is already set.
    void setWebView(const std::shared_ptr<LMAugmentationWebView>& view);
    std::shared_ptr<LMAugmentationWebView> webView() const;

    bool isReady() override;

    // The size of the page's view for anchor corners p0..p3: the longer side kLongerSide points, the page's
    // aspect the quad's.
    static std::pair<float, float> viewSizeForAnchorPoints(const std::vector<orvanta::augmentations::Vector3d>& corners);
    // The quad's corners (p0, p1, p2, p3 of the anchor points) in frame-buffer pixels of a viewport of width x
    // height, top row 0.
    static std::array<std::array<double, 2>, 4>
    projectedCorners(const std::vector<orvanta::augmentations::Vector3d>& corners,
                     const orvanta::augmentations::SE3d& pose, const orvanta::augmentations::Matrix4d& projection,
                     int width, int height);
    // Where a point of the quad's plane falls on the page: (0, 0) at p0, (1, 0) at p1, (0, 1) at p3.
    static std::array<double, 2> pagePoint(const std::vector<orvanta::augmentations::Vector3d>& corners,
                                           const orvanta::augmentations::Vector3d& point);

protected:
    void anchorPointsChanged(const std::vector<orvanta::augmentations::Vector3d>& points) override;
    void onReset() override;
    void initGL() override;
    void onDraw(const orvanta::augmentations::SE3d& pose, const orvanta::augmentations::Matrix4d& projection,
                double opacity) override;
    void releaseGL() override;
    bool intersect(const orvanta::augmentations::TouchEventBase& touch, double* distance) override;
    void onTouch(const orvanta::augmentations::TouchEventBase& touch, double distance) override;

private:
    class WebViewCreatedCallbackInst;
    class PageQuad;
    void reportFailures(LMAugmentationWebView& view);
    void removeView();
    static void releaseOnMain(std::shared_ptr<LMAugmentationWebView> view);

    orvanta::augmentations::AugmentationNativeCallback* m_native;
    const std::string m_url;
    const std::string m_folder;
    orvanta::augmentations::AnchorQuad m_anchorQuad;
    std::vector<orvanta::augmentations::Vector3d> m_points;
    // Set on the main thread, read on the graphics thread.
    mutable std::mutex m_viewMutex;
    std::shared_ptr<LMAugmentationWebView> m_webView;
    std::shared_ptr<WebViewCreatedCallbackInst> m_pendingCallback;
    // Graphics thread: the page's picture on the quad, and the number of the picture it shows.
    std::unique_ptr<PageQuad> m_quad;
    std::uint64_t m_shownSnapshot = 0;
};

// The core's factory, with web pages made as AugmentationWebObjC.
class AugmentationFactoryObjC : public orvanta::augmentations::AugmentationFactoryCommonImpl {
public:
    AugmentationFactoryObjC(const std::shared_ptr<orvanta::augmentations::AugmentationAudioFactory>& audioFactory,
                            orvanta::augmentations::ApplicationLoader* insideOutLoader,
                            orvanta::augmentations::ApplicationLoader* applicationLoader,
                            orvanta::augmentations::AugmentationNativeCallback* native);

    std::unique_ptr<orvanta::augmentations::Augmentation>
    createAugmentation(const orvanta::augmentations::AugmentationMetaDataProvider& provider,
                       const std::string& folder) override;

private:
    orvanta::augmentations::AugmentationNativeCallback* m_native;
};
