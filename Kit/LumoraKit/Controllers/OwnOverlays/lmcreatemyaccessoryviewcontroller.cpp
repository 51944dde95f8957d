/*
 * Turns the picked media into an upload action and shows how that action ends. Finish and the
 * return key both lead to buttonPressed, which starts one action and keeps it in
 * m_addOverlayAction; while that pointer is set an upload counts as running, and the two action
 * callbacks ignore any other action. A picture goes into the action directly, a video by way of
 * stageVideo, whose copy is tracked in m_stagedVideo until the action ends, another attempt begins
 * or the screen is destroyed. Refusals and failures end in refuse and leave the media in place,
 * while success and back go to the delegate.
 */
#include "Kit/LumoraKit/Controllers/OwnOverlays/lmcreatemyaccessoryviewcontroller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Kit/LumoraKit/Controllers/Social/lmcomposebar.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/ui/graphics.h"

using platform::ui::Rect;

namespace {

constexpr std::int32_t kFinishButtonType = 3;
constexpr float kBarButtonSide = 40;

// Takes back an overlay the service made but whose creation then failed on the phone: the service's placeholder,
// the stored row and any data kept for it. Reports nothing anyone waits for.
class LMActionRemoveHalfMadeOverlay : public LMDataAction {
public:
    // Gives null for an overlay without an id, since the row, the kept data and the service's
    // overlay are all removed by it; the caller has to check.
    static std::shared_ptr<LMActionRemoveHalfMadeOverlay> create(const std::shared_ptr<LKOverlay>& overlay,
                                                                 std::weak_ptr<LKActionDelegate> delegate) {
        if (!overlay || !LMHasText(overlay->uuid))
            return nullptr;
        auto action = make<LMActionRemoveHalfMadeOverlay>(std::move(delegate));
        action->m_overlayId = *overlay->uuid;
        auto forget = std::make_shared<LMDeleteOverlayDBOp>();
        forget->setInput(*overlay->uuid);
        action->addOp(forget);
        // The nested action reports to this one, so its end arrives in
        // doActionDidFinishWithResult.
        action->addAction(LMActionDeleteOverlay::create(overlay, action->asDelegate()));
        return action;
    }
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionRemoveHalfMadeOverlay"; }
    // The row's deletion is the only operation added, so there is no need to ask which one ended;
    // the data kept on the phone goes after the row.
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any&) override {
        if (auto manager = this->manager())
            manager->deletePlaceheldAugDataForAugId(m_overlayId);
    }
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any&) override {
        setOutput(std::any{});
    }

private:
    std::string m_overlayId;
};

} // namespace

// Each factory sets one of m_image and m_videoUrl, and buttonPressed chooses its path by which one
// is there. With a null image neither is set and Finish does nothing.
std::shared_ptr<LMCreateMyAccessoryViewController> LMCreateMyAccessoryViewController::createWithImage(
    std::shared_ptr<platform::ui::Image> image) {
    auto screen = std::make_shared<LMCreateMyAccessoryViewController>();
    screen->m_image = std::move(image);
    return screen;
}

std::shared_ptr<LMCreateMyAccessoryViewController> LMCreateMyAccessoryViewController::createWithVideoURL(
    std::string videoPath) {
    auto screen = std::make_shared<LMCreateMyAccessoryViewController>();
    screen->m_videoUrl = std::move(videoPath);
    return screen;
}

// The action is given only a weak pointer to the screen, so the screen can go while an upload
// runs. The action is cancelled before the staged copy is unlinked, because it was given that
// file's path.
LMCreateMyAccessoryViewController::~LMCreateMyAccessoryViewController() {
    m_delegate.reset();
    if (m_addOverlayAction)
        m_addOverlayAction->cancel();
    removeStagedVideo();
}

// Asked anew on every call and possibly null, so callers test the result before they use it.
std::shared_ptr<LKDataManager> LMCreateMyAccessoryViewController::dataManager() const {
    return m_dataManager ? m_dataManager() : LKDataManager::sharedDataManager();
}

void LMCreateMyAccessoryViewController::loadView() {
    setView(std::make_shared<platform::ui::View>(platform::ui::Screen::main().applicationFrame()));
}

void LMCreateMyAccessoryViewController::viewDidLoad() {
    auto& root = view();
    // The handlers below are stored in views that the screen owns; a strong pointer in them would
    // form a cycle and the destructor, which cancels the upload, would never run.
    std::weak_ptr<LMCreateMyAccessoryViewController> weak =
        std::static_pointer_cast<LMCreateMyAccessoryViewController>(shared_from_this());

    setTitle(LMLocalizedString("Create Overlay"));
    LMComposeBar bar = LMComposeBar::dress(*this, {kBarButtonSide, kBarButtonSide}, [weak] {
        if (auto self = weak.lock())
            self->backButtonPressed();
    });
    m_backButton = bar.backButton;

    m_backgroundView = std::make_shared<LMBackgroundView>(root->bounds());
    root->addSubview(m_backgroundView);
    m_padding = 10;

    m_nameTextView = std::make_shared<LMTextField>();
    m_nameTextView->setCornerRadius(LKConfig2::cornerRadius());
    m_nameTextView->setClipsToBounds(true);
    m_nameTextView->setBorder(2, LKColor::themeColour());
    m_nameTextView->textColor = LKColor::contrastTextColor();
    m_nameTextView->setBackgroundColor(LKColor::backgroundColour());
    m_nameTextView->font = LKFont::textFieldFont();
    m_nameTextView->placeholder = LMLocalizedString("Name (optional)");
    m_nameTextView->shouldReturn = [weak](platform::ui::TextField& field) {
        auto self = weak.lock();
        return self ? self->textFieldShouldReturn(field) : true;
    };
    root->addSubview(m_nameTextView);

    m_finishButton = LKTextIconButton::buttonWithType(kFinishButtonType);
    m_finishButton->addTarget(platform::ui::ControlEventTouchUpInside, [weak](platform::ui::Control& sender) {
        if (auto self = weak.lock())
            self->buttonPressed(&sender);
    });
    m_finishButton->setCornerRadius(LKConfig2::buttonCornerRadius());
    m_finishButton->setClipsToBounds(true);
    root->addSubview(m_finishButton);

    // Frames are set at the first viewWillAppear, not here; the flag makes that happen once.
    m_needsLayout = true;
}

void LMCreateMyAccessoryViewController::viewWillAppear(bool) {
    LMComposeBar::applyBarStyle(*this);
    if (m_needsLayout) {
        m_needsLayout = false;
        setupSubViews();
    }
}

// With a width of 320 and a padding of 10 the name field is {10, 12, 300, 45}; it ends at y 57, so
// the button starts at 57 + 30 = 87.
void LMCreateMyAccessoryViewController::setupSubViews() {
    const Rect bounds = view()->bounds();
    const float W = bounds.width(), p = m_padding;
    m_backgroundView->setFrame(bounds);
    m_nameTextView->setFrame({p, p + 2, W - 2 * p, 45});
    const float ratio = m_finishButton->recommendedAspectRatio();
    // The ratio is height over width: 0.4 gives a button 40 / 0.4 = 100 wide. Zero or less would
    // make no usable width, so the button becomes a 40 x 40 square.
    const float width = ratio > 0 ? 40 / ratio : 40;
    m_finishButton->setFrame({W - p - width, m_nameTextView->frame().maxY() + 3 * p, width, 40});
}

bool LMCreateMyAccessoryViewController::textFieldShouldReturn(platform::ui::TextField&) {
    // The finish button is passed as the sender because buttonPressed ignores every other one.
    buttonPressed(m_finishButton.get());
    return true;
}

// Only reports; a running upload goes on until the screen itself is released.
void LMCreateMyAccessoryViewController::backButtonPressed() {
    if (auto d = delegate())
        d->createMyAccessoryViewControllerDidfinishFinishedWithOverlay(*this, false, nullptr);
}

void LMCreateMyAccessoryViewController::refuse(const std::string& message) {
    m_lastMessage = message;
    if (m_loadingView)
        m_loadingView->failedWithText(message);
}

// Returns the path of a complete copy, or none with *message set, so message must not be null.
// Each failure closes what was opened, and m_stagedVideo is set only at the very end.
std::optional<std::string> LMCreateMyAccessoryViewController::stageVideo(std::string* message) {
    removeStagedVideo();
    auto manager = dataManager();
    if (!manager || !m_videoUrl) {
        *message = LMLocalizedString("Upload failed");
        return std::nullopt;
    }
    // A regular file opened once: what is measured is what is copied, whatever happens to the name meanwhile.
    const int in = ::open(m_videoUrl->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        *message = LMLocalizedString("The picked video is no longer there");
        return std::nullopt;
    }
    struct stat st {};
    // Checked on the open descriptor, not the name. A folder can be opened for reading and is
    // refused here, as is a FIFO, for which O_NONBLOCK lets open return without waiting for a
    // writer.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        *message = LMLocalizedString("This video cannot be read");
        return std::nullopt;
    }
    // Spares copying a file already known to be too large: 20971520 bytes pass, 20971521 do not.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxVideoBytes) {
        ::close(in);
        *message = LMLocalizedString("Sorry, this video is too large to use to add an Overlay");
        return std::nullopt;
    }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(manager->storagePath()) / "staging";
    // The error code is not looked at: if the folder could not be made, mkostemp fails next and
    // gives the message.
    std::filesystem::create_directories(folder, ec);
    std::string pattern = (folder / "picked-XXXXXX").string();
    // Replaces the six X in place, so from here on pattern holds the real name of the new file.
    const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        *message = LMLocalizedString("Upload failed");
        return std::nullopt;
    }
    // Copied with a bound: a file that grew past the limit since it was measured is refused all the same.
    std::vector<char> buffer(1 << 16);
    std::uintmax_t copied = 0;
    bool ok = true, tooLarge = false;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // Counted before writing, so the block that crosses the limit is never written. With full
        // reads of 65536 bytes, 320 blocks make exactly 20 MiB, and one more byte in the next read
        // ends the copy.
        copied += static_cast<std::uintmax_t>(n);
        if (copied > kMaxVideoBytes) {
            ok = false;
            tooLarge = true;
            break;
        }
        // write may take less than it was offered: if 40000 of 65536 bytes go out, the next round
        // offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too, otherwise the loop could spin without getting further.
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        // The break above leaves only the write loop; this one ends the copy.
        if (!ok)
            break;
    }
    ::close(in);
    // A write error may show up only on closing, so a failed close also makes the copy unusable.
    if (::close(out) != 0)
        ok = false;
    // m_stagedVideo does not name this file yet, so removeStagedVideo would miss the partial copy;
    // it is unlinked here.
    if (!ok) {
        ::unlink(pattern.c_str());
        *message = tooLarge ? LMLocalizedString("Sorry, this video is too large to use to add an Overlay")
                            : LMLocalizedString("Upload failed");
        return std::nullopt;
    }
    m_stagedVideo = pattern;
    return pattern;
}

void LMCreateMyAccessoryViewController::removeStagedVideo() {
    // The member is emptied as the path is taken out, so calling this again does nothing.
    if (auto staged = std::exchange(m_stagedVideo, std::nullopt))
        ::unlink(staged->c_str());
}

void LMCreateMyAccessoryViewController::buttonPressed(platform::ui::Control* sender) {
    if (m_nameTextView)
        m_nameTextView->resignFirstResponder();
    // The keyboard is closed even when the press is then ignored. A set m_addOverlayAction means
    // an upload is still running, so a second press starts nothing.
    if (!sender || sender != m_finishButton.get() || m_addOverlayAction)
        return;
    if (!m_image && !m_videoUrl)
        return;
    m_lastMessage.clear();
    // Made before anything can be refused, so that refuse has a view to show its message in.
    m_loadingView = std::make_shared<LMHUDView>(view()->frame(), LMLocalizedString("Creating Overlay..."));
    m_loadingView->showInView(*view());
    const std::string name = m_nameTextView ? m_nameTextView->text() : std::string();
    auto manager = dataManager();
    if (!manager) {
        refuse(LMLocalizedString("Upload failed"));
        return;
    }
    // Cast down to the screen first and then up, because LKActionDelegate is a separate base that
    // cannot be reached directly from the view controller's pointer.
    std::weak_ptr<LKActionDelegate> self =
        std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMCreateMyAccessoryViewController>(
            shared_from_this()));
    std::shared_ptr<LKAction> action;
    if (m_image) {
        action = LKActionAddOverlay::createWithImage(m_image, name, false, self);
        if (!action) {
            refuse(LMLocalizedString("This picture cannot be read"));
            return;
        }
    } else {
        std::string message;
        auto staged = stageVideo(&message);
        if (!staged) {
            refuse(message);
            return;
        }
        // Given the staged path, not m_videoUrl, so changes to the picked file no longer matter.
        action = LKActionAddOverlay::createWithVideoURL(*staged, std::nullopt, name, true, self);
        if (!action) {
            // Not a video FFmpeg reads: nothing goes to the service.
            removeStagedVideo();
            refuse(LMLocalizedString("This video cannot be read"));
            return;
        }
    }
    // The pointer startAction returns is the one kept, and the callbacks compare against it.
    m_addOverlayAction = manager->startAction(action);
}

void LMCreateMyAccessoryViewController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action,
                                                                  const std::any& result) {
    if (!action || action != m_addOverlayAction)
        return;
    // Cleared before the delegate is called, so the delegate finds no upload running on the
    // screen.
    m_addOverlayAction.reset();
    removeStagedVideo();
    // The pointer form of any_cast gives null for another type instead of throwing; the delegate
    // is then told of success with a null overlay.
    const auto* overlay = std::any_cast<std::shared_ptr<LKOverlay>>(&result);
    if (m_loadingView)
        m_loadingView->completedWithText(LMLocalizedString("Upload complete"));
    if (auto d = delegate())
        d->createMyAccessoryViewControllerDidfinishFinishedWithOverlay(*this, true, overlay ? *overlay : nullptr);
}

void LMCreateMyAccessoryViewController::rollBackPlaceholder(const std::shared_ptr<LKAction>& failed) {
    auto add = std::dynamic_pointer_cast<LKActionAddOverlay>(failed);
    // Without an accessory on the failed action there is nothing to take back.
    if (!add || !add->accessory())
        return;
    auto manager = dataManager();
    // Started with an empty delegate and not kept in a member, so its end does not come back here
    // and the destructor does not cancel it.
    auto removal = LMActionRemoveHalfMadeOverlay::create(add->accessory(), {});
    if (manager && removal)
        manager->startAction(removal);
}

void LMCreateMyAccessoryViewController::actionDidFailWithError(const std::shared_ptr<LKAction>& action,
                                                               const platform::Error& error) {
    if (!action || action != m_addOverlayAction)
        return;
    // Image, video path and name stay as they are, so the next Finish starts afresh, for a video
    // with a new copy.
    m_addOverlayAction.reset();
    removeStagedVideo();
    QXLog(0, "Adding an overlay failed: %s", error.localizedDescription().c_str());
    // The service confirmed an overlay, then its creation failed here: it goes again.
    rollBackPlaceholder(action);
    refuse(LMLocalizedString("Upload failed"));
}
