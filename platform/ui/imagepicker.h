#pragma once
// The system's picker of pictures and videos. A desktop has no photo album of the phone's kind: the picker asks a
// replaceable MediaChooser for a file (by default the desktop's file chooser, GtkFileChooserNative; its camera
// source records a clip from the capture session when one is installed), then reads the chosen file the way the
// phone's picker hands it over: a picture decoded into OriginalImage, a video as a MediaURL path. A file that is
// neither, that cannot be read or that is gone is refused with a message, and the delegate hears a cancel.
//
// The popover of a tablet is a model (no window of its own): it remembers where it points and shows its content
// controller's appearance; the person's tap outside it is dismissByUser().

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace platform::ui {

class Image;

enum ImagePickerSourceType {
    ImagePickerSourceTypePhotoLibrary = 0,
    ImagePickerSourceTypeCamera = 1,
    ImagePickerSourceTypeSavedPhotosAlbum = 2,
};
enum ImagePickerCameraCaptureMode { ImagePickerCameraCaptureModePhoto = 0, ImagePickerCameraCaptureModeVideo = 1 };
// Video quality 3: 640 x 480.
enum ImagePickerQualityType { ImagePickerQualityType640x480 = 3 };

extern const char* const kUTTypeImage; // "public.image"
extern const char* const kUTTypeMovie; // "public.movie"
// Keys of the information a picker hands over.
extern const char* const kImagePickerControllerMediaType;     // "UIImagePickerControllerMediaType": std::string
extern const char* const kImagePickerControllerOriginalImage; // "UIImagePickerControllerOriginalImage": shared_ptr<Image>
extern const char* const kImagePickerControllerMediaURL;      // "UIImagePickerControllerMediaURL": std::string path
using MediaInfo = std::map<std::string, std::any>;

// What a picker asks its chooser for.
struct MediaChoiceRequest {
    int sourceType = ImagePickerSourceTypePhotoLibrary;
    std::vector<std::string> mediaTypes; // kUTTypeImage and/or kUTTypeMovie
    int cameraCaptureMode = ImagePickerCameraCaptureModePhoto;
    int videoQuality = 0;
};

// Finds the file the person chooses. done runs once on the main thread: a path, or none when the person gave up.
class MediaChooser {
public:
    virtual ~MediaChooser() = default;
    // The provider in use (the desktop's file chooser until another is set); null goes back to it.
    static std::shared_ptr<MediaChooser> shared();
    static void setShared(std::shared_ptr<MediaChooser> chooser);

    // The library and the album are the file system, always there; the camera only with a recorder installed.
    virtual bool isSourceTypeAvailable(int sourceType);
    virtual void chooseMedia(const MediaChoiceRequest& request, std::function<void(std::optional<std::string> path)> done);
    // The picker went away while a choice was open: the chooser closes (done is not called).
    virtual void cancelChoice();

    // The camera: records a clip (or takes a picture) and hands over the file it wrote. Installed by whoever owns a
    // capture session; none by default.
    using CameraRecorder = std::function<void(const MediaChoiceRequest&, std::function<void(std::optional<std::string>)>)>;
    void setCameraRecorder(CameraRecorder recorder) { m_cameraRecorder = std::move(recorder); }

private:
    CameraRecorder m_cameraRecorder;
    void* m_native = nullptr; // the open GtkFileChooserNative
};

class ImagePickerController;

class ImagePickerControllerDelegate {
public:
    virtual ~ImagePickerControllerDelegate() = default;
    virtual void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController& picker,
                                                                    const MediaInfo& info) = 0;
    virtual void imagePickerControllerDidCancel(ImagePickerController& picker) = 0;
};

class ImagePickerController : public ViewController {
public:
    // Picked pictures larger than this are refused before they are read.
    static constexpr std::uintmax_t kMaxPictureFileBytes = std::uintmax_t(64) << 20;

    static bool isSourceTypeAvailable(int sourceType);

    std::shared_ptr<ImagePickerControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ImagePickerControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    int sourceType() const { return m_request.sourceType; }
    void setSourceType(int type) { m_request.sourceType = type; }
    const std::vector<std::string>& mediaTypes() const { return m_request.mediaTypes; }
    void setMediaTypes(std::vector<std::string> types) { m_request.mediaTypes = std::move(types); }
    int cameraCaptureMode() const { return m_request.cameraCaptureMode; }
    void setCameraCaptureMode(int mode) { m_request.cameraCaptureMode = mode; }
    int videoQuality() const { return m_request.videoQuality; }
    void setVideoQuality(int quality) { m_request.videoQuality = quality; }
    Color navigationBarTintColor() const { return m_barTint; }
    void setNavigationBarTintColor(Color color) { m_barTint = color; }
    const MediaChoiceRequest& request() const { return m_request; }

    // Reads a chosen file as the picker hands it over: the information, or none with *refusal set to the message
    // shown ("This file is not a picture or a video", "This picture is too large", ...).
    static std::optional<MediaInfo> mediaInfoForFile(const std::string& path, const std::vector<std::string>& mediaTypes,
                                                     std::string* refusal);

    void loadView() override;
    // The first appearance opens the chooser.
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    ~ImagePickerController() override;

    // The message of the last refused file, for the person and for tests.
    const std::string& lastRefusal() const { return m_lastRefusal; }
    // The chosen file (or none): what the chooser's done does. Public for choosers that answer at once.
    void chooserDidFinish(const std::optional<std::string>& path);

private:
    void reportCancel();

    std::weak_ptr<ImagePickerControllerDelegate> m_delegate;
    MediaChoiceRequest m_request;
    Color m_barTint;
    bool m_choosing = false;
    bool m_asked = false;
    std::string m_lastRefusal;
    std::shared_ptr<MediaChooser> m_chooser;
};

// ---------------------------------------------------------------------------------------------------------------

class PopoverController;

class PopoverControllerDelegate {
public:
    virtual ~PopoverControllerDelegate() = default;
    // The person dismissed the popover (a tap outside it); not sent for dismissPopoverAnimated.
    virtual void popoverControllerDidDismissPopover(PopoverController& popover) = 0;
};

enum PopoverArrowDirection : unsigned {
    PopoverArrowDirectionUp = 1,
    PopoverArrowDirectionDown = 2,
    PopoverArrowDirectionLeft = 4,
    PopoverArrowDirectionRight = 8,
    PopoverArrowDirectionAny = 15,
};

class PopoverController {
public:
    explicit PopoverController(std::shared_ptr<ViewController> content) : m_content(std::move(content)) {}
    const std::shared_ptr<ViewController>& contentViewController() const { return m_content; }
    std::shared_ptr<PopoverControllerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<PopoverControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    void presentPopoverFromRectInViewPermittedArrowDirectionsAnimated(const Rect& rect, const std::shared_ptr<View>& view,
                                                                     unsigned arrowDirections, bool animated);
    void dismissPopoverAnimated(bool animated);
    bool isPopoverVisible() const { return m_visible; }
    // Where it was last presented.
    const Rect& presentedRect() const { return m_rect; }
    std::shared_ptr<View> presentedInView() const { return m_view.lock(); }
    unsigned permittedArrowDirections() const { return m_arrows; }
    // The person's tap outside: the popover goes and the delegate hears it.
    void dismissByUser();

private:
    std::shared_ptr<ViewController> m_content;
    std::weak_ptr<PopoverControllerDelegate> m_delegate;
    bool m_visible = false;
    Rect m_rect;
    std::weak_ptr<View> m_view;
    unsigned m_arrows = 0;
};

} // namespace platform::ui
