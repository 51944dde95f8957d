/*
 * Lets a person choose a picture or video in a GTK file dialog and reports it to a delegate, and
 * keeps the state of a popover. The picker asks the shared MediaChooser when it first appears; the
 * path, or nothing, comes back through the main run loop, and the file is then recognised by its
 * bytes and, if a picture, decoded. m_choosing is true while an answer is awaited, and an answer
 * that comes after it was cleared is dropped. The chooser has at most one dialog open, kept in
 * m_native, and a dialog closed by cancelChoice does not call its callback.
 */
#include "platform/ui/imagepicker.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/foundation/runloop.h"
#include "platform/ui/graphics.h"

namespace platform::ui {

const char* const kUTTypeImage = "public.image";
const char* const kUTTypeMovie = "public.movie";
const char* const kImagePickerControllerMediaType = "UIImagePickerControllerMediaType";
const char* const kImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
const char* const kImagePickerControllerMediaURL = "UIImagePickerControllerMediaURL";

namespace {

// Guards the pointer only, not the chooser behind it. Callers get their own shared_ptr, so a
// chooser replaced in the meantime lives on while they use it.
std::mutex g_chooserMutex;
std::shared_ptr<MediaChooser> g_chooser;

enum class FileKind { Picture, Movie, Other };

// What a file holds, told by its first bytes as the phone's type identifiers tell it.
FileKind sniff(const unsigned char* b, std::size_t n) {
    // The length is checked before comparing, so short files simply do not match. strlen measures
    // the text, so a signature with a zero byte in it would be cut short.
    auto at = [&](std::size_t offset, const char* text) {
        const std::size_t len = std::strlen(text);
        return n >= offset + len && std::memcmp(b + offset, text, len) == 0;
    };
    // RIFF alone decides nothing, as WebP and AVI both start with it: the tag at 8 tells them
    // apart.
    if (at(0, "\x89PNG\r\n\x1a\n") || (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) || at(0, "GIF8") ||
        at(0, "BM") || (at(0, "RIFF") && at(8, "WEBP")))
        return FileKind::Picture;
    // These names sit at 4, behind the four-byte length of the first box. No test looks past byte
    // 12, so the 16 bytes that mediaInfoForFile reads are enough.
    if (at(4, "ftyp") || at(4, "moov") || at(4, "mdat") || at(4, "wide") || at(0, "\x1a\x45\xdf\xa3") ||
        (at(0, "RIFF") && at(8, "AVI ")))
        return FileKind::Movie;
    return FileKind::Other;
}

// Compares the exact text. An empty list wants nothing here; the callers add the rule that it
// means pictures.
bool wants(const std::vector<std::string>& types, const char* type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Wraps the callback so that it can hang on the dialog as a plain pointer. The dialog owns it.
struct NativeChoice {
    std::function<void(std::optional<std::string>)> done;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The chooser

std::shared_ptr<MediaChooser> MediaChooser::shared() {
    std::lock_guard<std::mutex> lock(g_chooserMutex);
    // Also makes a new default chooser after setShared was given null.
    if (!g_chooser)
        g_chooser = std::make_shared<MediaChooser>();
    return g_chooser;
}

void MediaChooser::setShared(std::shared_ptr<MediaChooser> chooser) {
    std::lock_guard<std::mutex> lock(g_chooserMutex);
    g_chooser = std::move(chooser);
}

// There is a camera only while a recorder is set; the other two sources both lead to the file
// dialog.
bool MediaChooser::isSourceTypeAvailable(int sourceType) {
    if (sourceType == ImagePickerSourceTypeCamera)
        return static_cast<bool>(m_cameraRecorder);
    return sourceType == ImagePickerSourceTypePhotoLibrary || sourceType == ImagePickerSourceTypeSavedPhotosAlbum;
}

void MediaChooser::chooseMedia(const MediaChoiceRequest& request,
                               std::function<void(std::optional<std::string>)> done) {
    if (request.sourceType == ImagePickerSourceTypeCamera) {
        if (m_cameraRecorder) {
            m_cameraRecorder(request, std::move(done));
            return;
        }
        // No recorder means no choice. The answer goes through the main run loop, so done is not
        // called from inside chooseMedia.
        RunLoop::main()->perform([done] { done(std::nullopt); }, false);
        return;
    }
    // An earlier dialog is closed before a new one opens, and its callback is dropped uncalled.
    cancelChoice();
    if (!Toolkit::isInitialized()) {
        // Nobody can choose without a display.
        RunLoop::main()->perform([done] { done(std::nullopt); }, false);
        return;
    }
    const bool movies = wants(request.mediaTypes, kUTTypeMovie);
    const bool pictures = wants(request.mediaTypes, kUTTypeImage) || request.mediaTypes.empty();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        movies && !pictures ? "Choose a Video" : pictures && !movies ? "Choose a Picture" : "Choose a Picture or a Video",
        nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, movies && pictures ? "Pictures and videos" : movies ? "Videos" : "Pictures");
    if (pictures)
        gtk_file_filter_add_mime_type(filter, "image/*");
    if (movies)
        gtk_file_filter_add_mime_type(filter, "video/*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
    // The chooser holds its own reference to the filter, so the one from its creation is given up.
    g_object_unref(filter);
    auto* choice = new NativeChoice{std::move(done)};
    // Deleted together with the dialog, which also frees the callback of a cancelled choice.
    g_object_set_data_full(G_OBJECT(native), "lumora-choice", choice,
                           [](gpointer data) { delete static_cast<NativeChoice*>(data); });
    // The handler gets this as its data, and cancelChoice finds it by that same pointer. The plus
    // sign turns the lambda into the plain function pointer that G_CALLBACK needs.
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         auto* self = static_cast<MediaChooser*>(data);
                         std::optional<std::string> path;
                         // Any other response leaves the path empty, which counts as cancelled. So
                         // does a chosen file without a local path, for which g_file_get_path
                         // gives null.
                         if (response == GTK_RESPONSE_ACCEPT)
                             if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                                 if (char* p = g_file_get_path(file)) {
                                     path = p;
                                     g_free(p);
                                 }
                                 g_object_unref(file);
                             }
                         auto* choice = static_cast<NativeChoice*>(g_object_get_data(G_OBJECT(dialog), "lumora-choice"));
                         // Moved out before the dialog is released, since the release may delete
                         // the NativeChoice that holds it.
                         auto done = choice ? std::move(choice->done) : nullptr;
                         if (self->m_native == dialog)
                             self->m_native = nullptr;
                         g_object_unref(dialog);
                         // Comes last, when m_native is already cleared: the callback may open
                         // another dialog without chooseMedia trying to cancel this one.
                         if (done)
                             done(path);
                     }),
                     this);
    m_native = native;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void MediaChooser::cancelChoice() {
    if (!m_native)
        return;
    auto* native = static_cast<GtkFileChooserNative*>(m_native);
    m_native = nullptr;
    // Disconnected before the dialog is destroyed, so that no response can reach this object any
    // more.
    g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    // Destroying a native dialog hides it but leaves the reference held since its creation, which
    // is released here.
    g_object_unref(native);
}

// ---------------------------------------------------------------------------------------------------------------
// The picker

bool ImagePickerController::isSourceTypeAvailable(int sourceType) {
    return MediaChooser::shared()->isSourceTypeAvailable(sourceType);
}

// Goes by the first bytes and not by the file's name. The cheap checks come first: a regular file,
// its kind, whether that kind was asked for, and its size; only then is a picture read and
// decoded. On refusal the result is empty and the text is meant for the person.
std::optional<MediaInfo> ImagePickerController::mediaInfoForFile(const std::string& path,
                                                                 const std::vector<std::string>& mediaTypes,
                                                                 std::string* refusal) {
    // Returns the empty result itself, so that each check can end in one return. The refusal
    // pointer may be null.
    auto refuse = [&](const char* message) -> std::optional<MediaInfo> {
        if (refusal)
            *refusal = message;
        return std::nullopt;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return refuse("The chosen file is no longer there");
    // Checked before opening, since opening a named pipe could wait for a writer.
    if (!S_ISREG(st.st_mode))
        return refuse("This file is not a picture or a video");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return refuse("The chosen file cannot be read");
    unsigned char head[16] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    // gcount gives the bytes really read, so a file shorter than 16 bytes is judged only by what
    // it has.
    const FileKind kind = sniff(head, static_cast<std::size_t>(file.gcount()));
    const bool pictures = wants(mediaTypes, kUTTypeImage) || mediaTypes.empty();
    const bool movies = wants(mediaTypes, kUTTypeMovie);
    if (kind == FileKind::Picture) {
        if (!pictures)
            return refuse("Please choose a video");
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxPictureFileBytes)
            return refuse("This picture is too large");
        // Reading the head of a file shorter than 16 bytes sets the fail flag, and the seek would
        // not work until it is cleared.
        file.clear();
        file.seekg(0);
        // Read at most one byte over the limit: the file may have grown since it was measured.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Cut to what was read: an unchanged file of 100 bytes fills 100 of the 101 places. One
        // that was exactly at the limit and has grown fills them all and is refused below.
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        if (bytes.size() > kMaxPictureFileBytes)
            return refuse("This picture is too large");
        std::string why;
        auto image = Image::imageWithData(bytes, &why);
        if (!image)
            return refuse("This picture cannot be read");
        return MediaInfo{{kImagePickerControllerMediaType, std::string(kUTTypeImage)},
                         {kImagePickerControllerOriginalImage, image}};
    }
    if (kind == FileKind::Movie) {
        if (!movies)
            return refuse("Please choose a picture");
        // A video is not decoded or read further; the delegate gets its path as a plain string.
        return MediaInfo{{kImagePickerControllerMediaType, std::string(kUTTypeMovie)},
                         {kImagePickerControllerMediaURL, path}};
    }
    return refuse("This file is not a picture or a video");
}

// Closes a dialog that is still open when its picker goes away.
ImagePickerController::~ImagePickerController() {
    if (m_choosing && m_chooser)
        m_chooser->cancelChoice();
}

void ImagePickerController::loadView() {
    auto root = std::make_shared<View>(Screen::main().bounds());
    root->setBackgroundColor(Color::white(0, 0.4f));
    setView(root);
}

void ImagePickerController::viewDidAppear(bool) {
    if (m_asked)
        return;
    // The flags are set before the chooser is asked, so even an immediate answer finds them. As
    // m_asked stays set, appearing again does not open a second dialog.
    m_asked = true;
    m_choosing = true;
    // Kept, so that a later cancel reaches the chooser that was asked, even if setShared has
    // replaced it since.
    m_chooser = MediaChooser::shared();
    // A weak pointer, so a waiting dialog does not keep the picker alive. If the picker is gone,
    // the answer is dropped.
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    m_chooser->chooseMedia(m_request, [weakSelf](std::optional<std::string> path) {
        // Always a turn later, so that a chooser answering at once does not report inside the presentation.
        RunLoop::main()->perform(
            [weakSelf, path] {
                if (auto self = std::static_pointer_cast<ImagePickerController>(weakSelf.lock()))
                    self->chooserDidFinish(path);
            },
            false);
    });
}

// Cancelling cannot take back an answer already queued on the run loop; clearing m_choosing makes
// chooserDidFinish ignore it. The delegate hears nothing in either case.
void ImagePickerController::viewDidDisappear(bool) {
    if (m_choosing && m_chooser)
        m_chooser->cancelChoice();
    m_choosing = false;
}

void ImagePickerController::chooserDidFinish(const std::optional<std::string>& path) {
    if (!m_choosing)
        return;
    // Cleared before anything is reported, so a second answer is ignored and a disappearing picker
    // does not cancel a finished choice.
    m_choosing = false;
    if (!path) {
        reportCancel();
        return;
    }
    std::string refusal;
    auto info = mediaInfoForFile(*path, m_request.mediaTypes, &refusal);
    if (!info) {
        // The person reads why, then the picker goes as if cancelled.
        m_lastRefusal = refusal;
        auto alert = std::make_shared<AlertController>("", refusal);
        std::weak_ptr<ViewController> weakSelf = weak_from_this();
        alert->addAction({"OK", AlertController::ActionStyle::Cancel, [weakSelf] {
                              if (auto self = std::static_pointer_cast<ImagePickerController>(weakSelf.lock()))
                                  self->reportCancel();
                          }});
        presentViewController(alert, true);
        // Nothing is reported yet: the delegate hears of the cancel when the OK action runs.
        return;
    }
    // Only the delegate is told; the picker does not dismiss itself here.
    if (auto d = delegate())
        d->imagePickerControllerDidFinishPickingMediaWithInfo(*this, *info);
}

void ImagePickerController::reportCancel() {
    if (auto d = delegate())
        d->imagePickerControllerDidCancel(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// The popover

void PopoverController::presentPopoverFromRectInViewPermittedArrowDirectionsAnimated(const Rect& rect,
                                                                                    const std::shared_ptr<View>& view,
                                                                                    unsigned arrowDirections,
                                                                                    bool animated) {
    // Taken over even while the popover is visible, so presenting it again moves its anchor
    // without repeating the content's appearance calls.
    m_rect = rect;
    m_view = view;
    m_arrows = arrowDirections;
    if (m_visible)
        return;
    m_visible = true;
    if (m_content) {
        m_content->view();
        m_content->viewWillAppear(animated);
        m_content->viewDidAppear(animated);
    }
}

void PopoverController::dismissPopoverAnimated(bool animated) {
    if (!m_visible)
        return;
    // Cleared before the content is told, so a second dismissal made from its callbacks returns at
    // once. The delegate is not told of a dismissal by code.
    m_visible = false;
    if (m_content) {
        m_content->viewWillDisappear(animated);
        m_content->viewDidDisappear(animated);
    }
}

void PopoverController::dismissByUser() {
    if (!m_visible)
        return;
    dismissPopoverAnimated(true);
    // Told last, when the popover already counts as hidden, so the delegate may present it again
    // from here.
    if (auto d = delegate())
        d->popoverControllerDidDismissPopover(*this);
}

} // namespace platform::ui
