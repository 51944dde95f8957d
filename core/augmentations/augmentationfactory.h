#pragma once

// Builds the augmentation of one link from its overlay's data folder (or stream): picks the kind from the overlay's
// runtime type, finds the media by their fixed names, has the link's settings applied by the metadata provider,
// connects the event queue and wraps user-movable links. Runs on loader threads: it reads files and starts decode
// or sound threads, but makes no GL call.

#include "core/augmentations/augmentation.h"

#include <memory>
#include <string>

namespace orvanta::augmentations {

class Application;
class ApplicationObject;
class AssetFactory;
class AugmentationAudioFactory;

// What the factory reads of a link and its overlay.
class AugmentationMetaDataProvider {
public:
    virtual ~AugmentationMetaDataProvider() = default;
    // Id, layer, fade-in, anchor points, then the calls to action.
    virtual void configure(Augmentation& augmentation) const = 0;
    // The same without the calls to action (the movable wrapper).
    virtual void configureMovable(Augmentation& augmentation) const = 0;
    virtual int getOverlayType() const = 0;
    virtual bool isMovable() const = 0;
    virtual const std::string& getLinkId() const = 0;
    virtual const std::string& getOverlayId() const = 0;
    virtual std::string getDataUrl() const = 0;
    virtual std::string getStreamingUrl() const = 0;
    virtual bool isLooping() const = 0;
    // May be null; scripted overlays need one.
    virtual AssetFactory* getAssetFactory() const = 0;
};

// Supplies the objects of application overlays that the host program implements.
class ApplicationLoader {
public:
    virtual ~ApplicationLoader() = default;
    // An Application (stays the loader's) from the application loader, an InsideOutContent (passes to its wrapper)
    // from the inside-out loader; null when the loader has none.
    virtual ApplicationObject* getApplication(const std::string& overlayId, const std::string& linkId) = 0;
    // Takes back an Application that getApplication supplied.
    virtual void releaseApplication(Application* application) = 0;
};

// How a platform web augmentation asks the host for native views. The common factory never uses it.
class AugmentationNativeCallback {
public:
    class WebViewCreatedCallback {
    public:
        virtual ~WebViewCreatedCallback() = default;
        virtual void webViewCreated(void* view) = 0;
    };
    virtual ~AugmentationNativeCallback() = default;
    virtual void createWebView(float x, float y, float width, float height,
                               const std::shared_ptr<WebViewCreatedCallback>& callback) = 0;
    virtual void showView(void* view, Augmentation& augmentation, const SE3d& pose, const Matrix4d& perspective) = 0;
    virtual void removeView(void* view, Augmentation& augmentation) = 0;
    virtual void requestURL(const std::string& url, Augmentation& augmentation) = 0;
};

class AugmentationFactory {
public:
    virtual ~AugmentationFactory() = default;
    // A new, configured augmentation the caller owns; null only when createAugmentation gives null. Errors are
    // augmentation errors carrying the link id (data or unrecoverable), or pass unchanged (see createAugmentation).
    virtual std::unique_ptr<Augmentation> loadAugmentation(const AugmentationMetaDataProvider& provider,
                                                           const std::string& folder, AugmentationEventQueue* queue) = 0;
    // A new, unconfigured augmentation for the overlay's type.
    virtual std::unique_ptr<Augmentation> createAugmentation(const AugmentationMetaDataProvider& provider,
                                                             const std::string& folder) = 0;
    // Called with a URL just before an augmentation is built to stream from it.
    virtual void prepareStreamUrl(const std::string& url) = 0;
    virtual std::unique_ptr<Augmentation> createVideo(const AugmentationMetaDataProvider& provider,
                                                      const std::string& folder) = 0;
    virtual std::unique_ptr<Augmentation> createVideoAnimation(const AugmentationMetaDataProvider& provider,
                                                               const std::string& folder) = 0;
};

// The factory without any platform service. Stateless after construction: loads may run on several threads.
class AugmentationFactoryCommonImpl : public AugmentationFactory {
public:
    // Either loader may be null; neither is owned.
    AugmentationFactoryCommonImpl(const std::shared_ptr<AugmentationAudioFactory>& audioFactory,
                                  ApplicationLoader* insideOutLoader, ApplicationLoader* applicationLoader);
    ~AugmentationFactoryCommonImpl() override;

    std::unique_ptr<Augmentation> loadAugmentation(const AugmentationMetaDataProvider& provider,
                                                   const std::string& folder, AugmentationEventQueue* queue) override;
    std::unique_ptr<Augmentation> createAugmentation(const AugmentationMetaDataProvider& provider,
                                                     const std::string& folder) override;
    void prepareStreamUrl(const std::string&) override {}
    std::unique_ptr<Augmentation> createVideo(const AugmentationMetaDataProvider& provider,
                                              const std::string& folder) override;
    std::unique_ptr<Augmentation> createVideoAnimation(const AugmentationMetaDataProvider& provider,
                                                       const std::string& folder) override;

protected:
    // One builder per runtime overlay type (the dispatch table of createAugmentation).
    std::unique_ptr<Augmentation> createImage(const AugmentationMetaDataProvider& provider, const std::string& folder);
    std::unique_ptr<Augmentation> createApplication(const AugmentationMetaDataProvider& provider,
                                                    const std::string& folder);
    std::unique_ptr<Augmentation> createModel(const AugmentationMetaDataProvider& provider, const std::string& folder);
    std::unique_ptr<Augmentation> createWeb(const AugmentationMetaDataProvider& provider, const std::string& folder);
    std::unique_ptr<Augmentation> createClickArea(const AugmentationMetaDataProvider& provider,
                                                  const std::string& folder);
    std::unique_ptr<Augmentation> createAudio(const AugmentationMetaDataProvider& provider, const std::string& folder);
    std::unique_ptr<Augmentation> createScript(const AugmentationMetaDataProvider& provider, const std::string& folder);
    std::unique_ptr<Augmentation> createVideoThroughTable(const AugmentationMetaDataProvider& provider,
                                                          const std::string& folder);
    std::unique_ptr<Augmentation> createVideoAnimationThroughTable(const AugmentationMetaDataProvider& provider,
                                                                   const std::string& folder);

    ApplicationLoader* const m_insideOutLoader;
    ApplicationLoader* const m_applicationLoader;
    const std::shared_ptr<AugmentationAudioFactory> m_audioFactory;
};

// Data-folder rules shared by the builders. A member that exists must be a regular file (no link, device, FIFO or
// directory): otherwise augmentation_data_error "Data file is not a regular file: " and the name.
bool dataFileExists(const std::string& linkId, const std::string& folder, const std::string& name);
// The plain files of the folder matching pattern, in the folder's order; throws as listDirectory when the folder
// cannot be read, and as dataFileExists for a member that is not a regular file.
std::vector<std::string> listDataFiles(const std::string& linkId, const std::string& folder,
                                       const std::string& pattern);

} // namespace orvanta::augmentations
