#pragma once
// The kit's one public entry for a host application: made by the factory, configured, shown in the kit's own
// window, heard from through its delegate. The factory returns the concrete LKViewControllerPrivate
// (lkviewcontroller-private.h); the base answers every operation with nothing (or "Not implemented" for the
// customisations), so a host can only use the kit through the factory's object.
//
// Threads: main, apart from unpackResources (the caller's thread).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/graphics.h"
#include "platform/ui/window.h"

class LKViewController;
class LKApplicationLoader;

enum LKBrowsingState : std::int32_t {
    kLKBrowsingStateIdle = 0,
    kLKBrowsingStateScanning = 1,
    kLKBrowsingStateViewing = 2,
};

// The button kinds a host may give its own images for.
enum LKCustomButtonType : std::int32_t {
    kLKCustomButtonNone = 0,
    kLKCustomButtonFlash = 1,
    kLKCustomButtonHelp = 2,
    kLKCustomButtonCapture = 3,
    kLKCustomButtonShare = 4,
    kLKCustomButtonLike = 5,
    kLKCustomButtonClose = 6,
};

// The feature bit of world-add requests' "path" (the camera screen's bits are LKTrackingFeature, 0x80 is
// kLKFeatureOverlayPreload of the data manager).
enum LKFeatureBit : std::uint32_t { kLKFeatureAddWorldPath = 0x1000000 };

// "LKBrowsingStateChangedNotification": object the kit view controller, user information {"value": the browsing
// state as std::int32_t}.
extern const char* const kLKBrowsingStateChangedNotification;
// Error domains of the camera frames a host asks for (code 0, no user information).
extern const char* const kLKViewControllerNotYetLoaded;        // "LKViewController not yet loaded"
extern const char* const kLKViewControllerCannotProvideFrames; // "LKViewController cannot provide frames at this time"
// Domain of the error a host hears when the offline bundle it gave cannot be used (the kit still starts).
extern const char* const kLKViewControllerOfflineBundleError; // "LKViewController offline bundle"
// Domain of the error a host hears when the local database was damaged: moved aside, a new one made.
extern const char* const kLKViewControllerDatabaseError; // "LKViewController database"

// The LKButton type of the camera screen's buttons as the host sees it.
LKCustomButtonType LKCustomButtonTypeForButtonType(std::int32_t buttonType);
// The browsing state a tracking state (0-5) stands for, and whether frames can be given to the host in it.
LKBrowsingState LKBrowsingStateForTrackingState(std::int32_t trackingState);
bool LKTrackingStateProvidesFrames(std::int32_t trackingState);

// The host's delegate. Every message is optional (a neutral default); lumoraViewControllerDidClose is always sent.
class LKViewControllerDelegate {
public:
    virtual ~LKViewControllerDelegate() = default;
    // The kit's screens have closed (the kit window stays until the host sends dismiss).
    virtual void lumoraViewControllerDidClose(LKViewController& /*controller*/) {}
    // The data manager finished loading while the kit was not showing.
    virtual void lumoraViewControllerDidFinishLoading(LKViewController& /*controller*/) {}
    // The offline bundle given by useOfflineBundleWithURL could not be used, or the local database was damaged
    // (moved aside); the kit goes on without them.
    virtual void lumoraViewControllerDidFailWithError(LKViewController& /*controller*/,
                                                      const platform::Error& /*error*/) {}
    // A host view for an application overlay of the camera screen, or null.
    virtual std::shared_ptr<platform::ui::View> lumoraViewControllerApplicationViewForId(LKViewController& /*controller*/,
                                                                                        const std::string& /*linkId*/) {
        return nullptr;
    }
    // One frame per tick while frames are provided. A delegate that wants frames answers YES here.
    virtual bool respondsToDidCaptureCameraFrame() const { return false; }
    virtual void lumoraViewControllerDidCaptureCameraFrame(LKViewController& /*controller*/,
                                                           const std::shared_ptr<platform::ui::Image>& /*frame*/) {}
    virtual std::shared_ptr<platform::ui::Image> lkViewControllerCustomImageForButtonState(LKCustomButtonType /*type*/,
                                                                                          unsigned /*state*/) {
        return nullptr;
    }
    virtual std::shared_ptr<platform::ui::View> lkViewControllerCustomUserGuidePage() { return nullptr; }
    virtual std::shared_ptr<platform::ui::Image> lkViewControllerLoadingImage() { return nullptr; }
};

class LKViewController : public platform::ui::ViewController {
public:
    // A new kit view controller (an LKViewControllerPrivate) with the delegate. It lives while the caller or, once
    // shown, the kit window holds it.
    static std::shared_ptr<LKViewController> lumoraViewControllerWithDelegate(
        std::weak_ptr<LKViewControllerDelegate> delegate);
    // Unpacks the kit's resource archive now, on the caller's thread.
    static void unpackResources();

    ~LKViewController() override = default;

    std::shared_ptr<LKViewControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<LKViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    bool showsCloseButton() const { return m_showsCloseButton; }
    void setShowsCloseButton(bool shows) { m_showsCloseButton = shows; }
    double launchTransitionDuration() const { return m_launchTransitionDuration; }
    void setLaunchTransitionDuration(double seconds) { m_launchTransitionDuration = seconds; }

    // The host's loader of application overlays (not owned) and the names it supplies.
    virtual LKApplicationLoader* applicationLoader() const { return nullptr; }
    virtual void setApplicationLoader(LKApplicationLoader* /*loader*/) {}
    virtual std::set<std::string> applicationKeys() const { return {}; }
    virtual void setApplicationKeys(std::set<std::string> /*keys*/) {}

    virtual void show() {}
    virtual void dismiss() {}
    virtual void startLoading() {}
    virtual bool isLoaded() const { return false; }
    virtual LKBrowsingState browsingState() const { return kLKBrowsingStateIdle; }
    virtual void disableBrowsing() {}
    virtual void enableBrowsing() {}
    // The last camera frame, or null with *error set (error may be null).
    virtual std::shared_ptr<platform::ui::Image> getCameraFrameWithError(std::optional<platform::Error>* /*error*/) {
        return nullptr;
    }
    // At most 4 frames a second: a shorter interval is raised to 0.25 s (logged). A non-positive interval is a
    // programming error (assertion).
    virtual bool startProvidingFramesAtIntervalWithError(double /*interval*/,
                                                         std::optional<platform::Error>* /*error*/) {
        return false;
    }
    virtual void stopProvidingFrames() {}

    // Customisations; on the base class each raises platform::Exception "Not implemented".
    virtual void setLocalizedStrings(const std::map<std::string, std::string>& strings);
    virtual void hideSplash();
    virtual void closeLumora();
    virtual void hideGuide();
    virtual void useOfflineBundleWithURL(const std::string& fileURL);
    virtual void hideViewTarget();
    virtual void hideFlashButton();
    virtual void hideMainMenuButton();
    virtual void hideTooltipsButton();
    virtual void hideTrackingButtons();
    virtual void showScanningAnimation();
    virtual void disableOverlayPreload();

    // Status bar hidden (recorded only here), portrait only, no autorotation.
    bool prefersStatusBarHidden() const override { return true; }
    unsigned supportedInterfaceOrientations() const override { return 2; }
    bool shouldAutorotate() const { return false; }

protected:
    LKViewController() = default;

private:
    std::weak_ptr<LKViewControllerDelegate> m_delegate;
    bool m_showsCloseButton = false;
    double m_launchTransitionDuration = 0;
};
