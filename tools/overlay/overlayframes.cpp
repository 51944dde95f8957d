/*
 * Composites an overlay onto one camera frame and writes the result as numbered PNGs. The detected
 * corners are cast onto the picture's plane to become anchor points, a provider hands these to the
 * augmentation factory, and the frame projection puts the overlay back over the same pixels.
 * Loading, updates and event dispatch run on the calling thread, while the framebuffer and the
 * drawing belong to one GL thread. Both layers must be initialised there before the first frame,
 * and their GL resources released there before the framebuffer is deleted.
 */
#include "tools/overlay/overlayframes.h"

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/augmentationtag.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/lumora/worldmodel/assetmanager.h"
#include "platform/gl/glthread.h"
#include "tools/detect/pngwrite.h"
#include "vision/imagelibs/imageload.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace lumora::tools {

namespace aug = orvanta::augmentations;
namespace ip = orvanta::imageprocessing;

namespace {

// The detected picture as a link: its three corners as anchor points, no fade-in delay beyond the default.
class DetectedPictureProvider : public aug::AugmentationMetaDataProvider {
public:
    DetectedPictureProvider(int type, std::string overlayId, std::vector<Vector3d> anchors,
                            aug::AssetFactory* assetFactory = nullptr, std::string linkId = "demo-link")
        : m_type(type), m_linkId(std::move(linkId)), m_overlayId(std::move(overlayId)), m_anchors(std::move(anchors)),
          m_assetFactory(assetFactory) {}
    // Both configure calls do the same, setting the id and the anchor points, so the augmentation
    // ends up in the same place whichever one the factory uses.
    void configure(aug::Augmentation& augmentation) const override { configureMovable(augmentation); }
    void configureMovable(aug::Augmentation& augmentation) const override {
        augmentation.setId(m_linkId);
        augmentation.setAnchorPoints(m_anchors);
    }
    int getOverlayType() const override { return m_type; }
    bool isMovable() const override { return false; }
    const std::string& getLinkId() const override { return m_linkId; }
    const std::string& getOverlayId() const override { return m_overlayId; }
    std::string getDataUrl() const override { return {}; }
    std::string getStreamingUrl() const override { return {}; }
    bool isLooping() const override { return true; }
    aug::AssetFactory* getAssetFactory() const override { return m_assetFactory; }

private:
    int m_type;
    std::string m_linkId;
    std::string m_overlayId;
    std::vector<Vector3d> m_anchors;
    // Borrowed, not owned: for the main overlay it points into DemoAssets, which therefore has to
    // outlive the overlay. For an asset's own provider it is null.
    aug::AssetFactory* m_assetFactory;
};

// What the content store does for a nimbo's named assets: the links that carry them, and the loading of the
// augmentation of every asset a script has asked for.
class DemoAssets {
public:
    DemoAssets(const std::vector<AssetSource>& sources, const std::vector<Vector3d>& anchors) : m_anchors(anchors) {
        std::vector<orvanta::lumora::NimboLinkPtr> links;
        for (const AssetSource& source : sources) {
            orvanta::lumora::LinkPlacement placement;
            placement.anchorPoints = anchors;
            links.push_back(std::make_shared<orvanta::lumora::NimboLink>(
                "asset-" + source.name, source.overlayId, source.name, 0, placement, std::make_pair(false, false)));
            // Keyed by the name that is also given to the link, because loadWanted finds the
            // source again through the link's assetId. When a name is given twice, the later
            // source replaces the earlier one here.
            m_sources[source.name] = source;
        }
        m_manager.addAssets(links);
    }

    aug::AssetFactory* factory() { return &m_manager; }

    // Meant to be called once per frame. It passes over assets that no script has asked for and
    // those already marked as loading, so an asset is not loaded again while its mark stands. The
    // provider made here has a null asset factory, unlike that of the main overlay.
    void loadWanted(aug::AugmentationFactory& factory, aug::AugmentationEventQueue& queue) {
        for (const auto& asset : m_manager.getUnloadedAssets()) {
            if (!asset->isLoadWanted() || asset->isLoading())
                continue;
            const AssetSource& source = m_sources.at(asset->getLink()->assetId);
            const DetectedPictureProvider provider(source.overlayType, source.overlayId, m_anchors, nullptr,
                                                   asset->getLinkId());
            std::shared_ptr<aug::Augmentation> loaded = factory.loadAugmentation(provider, source.dataFolder, &queue);
            asset->markLoading();
            asset->setAugmentation(loaded);
            loaded->activate();
        }
    }

private:
    orvanta::lumora::AssetManager m_manager;
    std::map<std::string, AssetSource> m_sources;
    std::vector<Vector3d> m_anchors;
};

} // namespace

// Solves centre + s * direction for z = 0. With no rotation, t = (0, 0, 1), a focal length of 100
// and the centre at (79.5, 59.5), pixel (40, 30) gives d = (-0.395, -0.295, 1), the camera centre
// (0, 0, -1) and s = 1, so the point is (-0.395, -0.295, 0).
Vector3d pixelOnPicturePlane(const SE3d& pose, const PinholeCamera& camera, double x, double y) {
    // The ray in camera coordinates, then in world coordinates: centre -R^T t, direction R^T d.
    const Vector3d d((x - camera.cx) / camera.fx, (y - camera.cy) / camera.fy, 1.0);
    const auto& r = pose.m_rotation.m_matrix;
    const Vector3d& t = pose.m_translation;
    Vector3d centre, direction;
    for (int i = 0; i < 3; ++i) {
        // The indices run r(row, i), down a column, which applies the transpose. That is the
        // inverse only because the matrix is a pure rotation.
        centre[i] = -(r(0, i) * t[0] + r(1, i) * t[1] + r(2, i) * t[2]);
        direction[i] = r(0, i) * d[0] + r(1, i) * d[1] + r(2, i) * d[2];
    }
    if (std::abs(direction[2]) < 1e-12)
        throw std::runtime_error("The pixel's ray runs along the picture's plane");
    const double s = -centre[2] / direction[2];
    // Because d has z = 1, s is the point's depth in front of the camera. Zero is refused as well:
    // the camera centre then lies on the plane itself.
    if (s <= 0)
        throw std::runtime_error("The picture's plane lies behind the camera");
    return centre + s * direction;
}

Matrix4d frameProjection(const PinholeCamera& camera, int width, int height) {
    const double n = 0.001, f = 1000.0;
    Matrix4d p = Matrix4d::identity();
    p(0, 0) = 2 * camera.fx / width;
    // The half pixel is there because pixel centres are whole numbers in the camera model but lie
    // at i + 0.5 in the viewport. For a width of 160 and cx = 79.5 the term is 0, so the optical
    // axis meets the middle of the viewport.
    p(0, 2) = 2 * (camera.cx + 0.5) / width - 1;
    p(1, 1) = 2 * camera.fy / height;
    p(1, 2) = 2 * (camera.cy + 0.5) / height - 1;
    // Since w is the camera's z, depth n comes out at -1 and depth f at +1 after the division.
    p(2, 2) = (f + n) / (f - n);
    p(2, 3) = -2 * f * n / (f - n);
    p(3, 2) = 1.0;
    p(3, 3) = 0.0;
    return p;
}

int drawOverlayFrames(const OverlayFramesJob& job) {
    ip::SharedImage<0, 0> frame = ip::loadImage(job.framePng, {}, ip::FILETYPE_NONE, ip::LOAD_RGB);
    // The size has to be read before the frame is moved into the background below.
    const int width = static_cast<int>(frame.width()), height = static_cast<int>(frame.height());
    std::filesystem::create_directories(job.outputDirectory);

    // The camera frame itself is drawn as an image on the whole viewport (clip space, no pose).
    aug::AugmentationTag background(std::move(frame));
    background.setTransitionDuration(0);
    // The frame's top left goes to (-1, -1), the bottom of the GL viewport. glReadPixels starts
    // with that row, so it becomes the PNG's top row without a flip, just as frameProjection
    // expects.
    background.setAnchorPoints({{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}});

    std::vector<Vector3d> anchors;
    // The bottom right corner is left out: three anchors span a parallelogram and so already
    // settle the fourth point.
    for (int corner : {0, 1, 3}) // top left (the picture's origin), top right, bottom left
        anchors.push_back(pixelOnPicturePlane(job.pose, job.camera, job.corners[corner][0], job.corners[corner][1]));
    auto assets = std::make_unique<DemoAssets>(job.assets, anchors);
    const DetectedPictureProvider provider(job.overlayType, job.overlayId, anchors, assets->factory());
    aug::AugmentationFactoryCommonImpl factory(std::make_shared<aug::AugmentationAudioFactory>(), nullptr, nullptr);
    aug::AugmentationEventQueue queue;
    std::unique_ptr<aug::Augmentation> overlay = factory.loadAugmentation(provider, job.dataFolder, &queue);
    if (!overlay)
        throw std::runtime_error("The factory made no overlay");

    platform::gl::GLThread gl("overlayframes");
    GLuint framebuffer = 0, colour = 0;
    const Matrix4d projection = frameProjection(job.camera, width, height);
    gl.run(
        [&] {
            glGenFramebuffers(1, &framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glGenRenderbuffers(1, &colour);
            glBindRenderbuffer(GL_RENDERBUFFER, colour);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
            // Only colour is attached. Without a depth buffer the depth test passes, so what is
            // drawn later covers what was drawn before.
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
            glViewport(0, 0, width, height);
            background.ensureGLInitialised();
            overlay->ensureGLInitialised();
        },
        true);

    // Rounds to the nearest frame: 2 seconds give 30, and 0.1 seconds, which is 1.5 frames, gives
    // 2.
    const int frames = static_cast<int>(std::lround(job.seconds * 15.0));
    double now = 0;
    background.start();
    int written = 0;
    for (int i = 0; i < frames; ++i, now += 1.0 / 15) {
        // Asked again on each frame until the overlay is ready, so one that needs time to load
        // starts late instead of holding up the run. The clock goes on meanwhile.
        if (!overlay->isStarted() && overlay->isReady())
            overlay->start();
        background.update(now);
        // Assets asked for in one update arrive before the next, as the content store hands them over.
        assets->loadWanted(factory, queue);
        overlay->update(now);
        // Comes after the update, so events it has queued go out before this frame is drawn.
        queue.dispatchEvents();
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        gl.run(
            [&] {
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                background.draw(SE3d(), Matrix4d::identity(), false);
                overlay->draw(job.pose, projection, false);
                // RGBA rows are a multiple of four bytes long, so GL's default packing adds no
                // padding and the buffer's size is exact. The lambda fills a local vector, so the
                // run has to be finished before the copy below.
                glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            },
            true);
        char name[32];
        std::snprintf(name, sizeof name, "overlay-%04d.png", i);
        std::vector<uint8_t> rgb(size_t(width) * height * 3);
        for (size_t p = 0; p < size_t(width) * height; ++p)
            std::memcpy(&rgb[3 * p], &pixels[4 * p], 3);
        // Throws "cannot write PATH: REASON".
        writePng((std::filesystem::path(job.outputDirectory) / name).string(), unsigned(width), unsigned(height), 3,
                 rgb);
        ++written;
    }
    // The overlay goes before the assets because its provider was given a pointer into them. The
    // background is a local that is destroyed after the GL thread has gone, so its GL resources
    // have to be released here.
    gl.run(
        [&] {
            overlay->releaseGLIfInitialised();
            background.releaseGLIfInitialised();
            overlay.reset(); // augmentations go on the GL thread
            assets.reset();
            glDeleteRenderbuffers(1, &colour);
            glDeleteFramebuffers(1, &framebuffer);
        },
        true);
    return written;
}

} // namespace lumora::tools
