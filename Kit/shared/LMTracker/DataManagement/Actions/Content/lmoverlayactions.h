#pragma once
// Overlays and triggers: creating overlays from a picture or a video, listing the user's overlays (paged from the
// service, then merged into the database), searching the overlay library, counts, replacing an overlay's data,
// deleting overlays with or without their nimbos; uploading a trigger picture, listing the user's triggers and
// fetching a trigger's training picture.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmdataaction.h"
#include "platform/ui/graphics.h"

// A training picture: the image itself with at most 500,000 pixels, else an opaque copy at scale 1 whose sides are
// multiplied by the square root of 500,000 over its pixel count and rounded down.
std::shared_ptr<platform::ui::Image> LMDownsizeTrainingImage(const std::shared_ptr<platform::ui::Image>& image);
constexpr std::uint64_t kLMTrainingImageMaxPixels = static_cast<std::uint64_t>(LKDataManager::kTrainingImageMaxPixels);
constexpr std::size_t kLMTriggerImageMaxBytes = 2097152; // 2 MiB of PNG

// The frame at half a video's duration with its track's rotation applied, and that rotation in whole quarter turns
// (degrees); nothing when the file is not a video FFmpeg reads.
struct LMVideoThumbnail {
    std::shared_ptr<platform::ui::Image> image;
    int rotation = 0;
};
std::optional<LMVideoThumbnail> LMVideoThumbnailAtHalfDuration(const std::string& path);

// Result: the new LKOverlay as the service returned it, with the thumbnail and initial rotation, stored.
class LKActionAddOverlay : public LMDataAction {
public:
    // A local-only overlay is only registered with the service; its picture or video stays on the phone in the
    // data manager's placeholder folder until it is uploaded.
    static std::shared_ptr<LKActionAddOverlay> createWithImage(const std::shared_ptr<platform::ui::Image>& image,
                                                               const std::string& name, bool localOnly,
                                                               std::weak_ptr<LKActionDelegate> delegate);
    static std::shared_ptr<LKActionAddOverlay> createWithVideoURL(const std::string& videoPath,
                                                                  const std::optional<std::array<double, 4>>& cropRect,
                                                                  const std::string& name, bool localOnly,
                                                                  std::weak_ptr<LKActionDelegate> delegate);
    // The upload of a local-only overlay's kept data: the file at the path is the picture or video of the overlay
    // to copy, whose name, thumbnail and rotation go with it. Null for another kind of overlay or unreadable data.
    static std::shared_ptr<LKActionAddOverlay> createWithDataPath(const std::string& path,
                                                                  const std::shared_ptr<LKOverlay>& overlayToCopy,
                                                                  std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionAddOverlay"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void reportResult() override;
    const std::shared_ptr<LKOverlay>& accessory() const { return m_accessory; }
    int rotation() const { return m_rotation; }
    const std::vector<std::uint8_t>& thumbnailData() const { return m_thumbnailData; }

private:
    std::shared_ptr<LKOverlay> m_accessory;
    std::vector<std::uint8_t> m_thumbnailData;
    int m_rotation = 0;
    bool m_localOnly = false;
    std::optional<std::string> m_videoPath;
    std::shared_ptr<LMOperation> m_store;
};

// Result: the ids of the overlays that exist only on the phone.
class LMActionGetLocalOverlayIds : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetLocalOverlayIds> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetLocalOverlayIds"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// The upload of a local-only overlay and the move of its nimbos onto the uploaded one. Only nimbos that show
// nothing but the placeholder move, and only once the service has finished processing the upload: the user's
// overlay list is read again every 5 s, at most kMaxPolls times (the action then fails and the next conversion run
// starts again). Result: the uploaded LKOverlay. A failure leaves the placeholder, its data and its nimbos as they
// were. Null for an id outside the id rule (it names the placeholder's data folder).
class LKActionConvertLocalNimbos : public LMDataAction {
public:
    static constexpr double kPollInterval = 5.0;
    static constexpr int kMaxPolls = 120;

    static std::shared_ptr<LKActionConvertLocalNimbos> create(const std::string& overlayId,
                                                              std::weak_ptr<LKActionDelegate> delegate);
    LKActionConvertLocalNimbos(std::weak_ptr<LKActionDelegate> delegate, std::string overlayId)
        : LMDataAction(std::move(delegate)), m_overlayId(std::move(overlayId)) {}
    std::string className() const override { return "LKActionConvertLocalNimbos"; }
    bool isNetworkConnectionRequired() const override { return m_uploadQueued; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override;
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    const std::string& overlayId() const { return m_overlayId; }
    // The stored nimbos that move, once they are known.
    const std::vector<std::shared_ptr<LKNimbo>>& dbNimbos() const { return m_dbNimbos; }
    int polls() const { return m_polls; }

private:
    void queueUpload(const std::shared_ptr<LKOverlay>& placeholder);
    void keepCandidates(const std::vector<std::shared_ptr<LKNimbo>>& stored);
    void checkList(const std::vector<std::shared_ptr<LKOverlay>>& overlays);

    std::string m_overlayId;
    std::shared_ptr<LMOperation> m_read, m_links, m_stored;
    std::shared_ptr<LKAction> m_upload;
    std::vector<std::shared_ptr<LMNimbo>> m_trackerNimbos;
    std::vector<std::shared_ptr<LKNimbo>> m_dbNimbos;
    std::shared_ptr<LKOverlay> m_uploaded;
    bool m_uploadQueued = false;
    bool m_converting = false;
    int m_polls = 0;
};

// The conversion, then the placeholder's row deleted. Result: the uploaded LKOverlay.
class LMActionConvertLocalNimbosForOverlay : public LMDataAction {
public:
    static std::shared_ptr<LMActionConvertLocalNimbosForOverlay> create(const std::string& overlayId,
                                                                        std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionConvertLocalNimbosForOverlay"; }
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        m_finalOutput = result;
    }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any&) override {}
    void reportResult() override { LKAction::reportResult(m_finalOutput); }

private:
    std::any m_finalOutput;
};

// Result: std::vector<std::shared_ptr<LKOverlay>>, every page of 20 until a shorter one.
class LMActionDownloadMyOverlays : public LMDataAction {
public:
    static std::shared_ptr<LMActionDownloadMyOverlays> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionDownloadMyOverlays"; }
    bool isNetworkConnectionRequired() const override { return true; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;

private:
    void queuePage();
    std::vector<std::shared_ptr<LKOverlay>> m_overlays;
};

// The download (which may fail: the stored list is then kept), then the merge into the database. Result: the
// user's overlays after the merge.
class LKActionGetMyOverlays : public LMDataAction {
public:
    static std::shared_ptr<LKActionGetMyOverlays> create(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionGetMyOverlays"; }
    int defaultPriority() const override { return 8; }
    bool isNetworkConnectionRequired() const override { return false; }
    bool actionIsAllowedToFail(const std::shared_ptr<LKAction>&) override { return true; }
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override;
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: std::vector<std::shared_ptr<LKOverlay>> of the overlay library.
class LMGetAccessoriesAction : public LMDataAction {
public:
    static std::shared_ptr<LMGetAccessoriesAction> create(const std::optional<std::string>& searchString, int augType,
                                                          std::uint32_t maxResults, std::uint32_t skip,
                                                          std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMGetAccessoriesAction"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: the counts (JSON) from the service.
class LMActionGetAugmentationCounts : public LMDataAction {
public:
    static std::shared_ptr<LMActionGetAugmentationCounts> actionWithDelegate(std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionGetAugmentationCounts"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: the service's reply.
class LMEditAugmentationAction : public LMDataAction {
public:
    static std::shared_ptr<LMEditAugmentationAction> create(const LMAugmentationLink& link,
                                                            const std::vector<std::uint8_t>& data,
                                                            const std::string& mimeType,
                                                            std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMEditAugmentationAction"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;

private:
    std::optional<std::string> m_augId;
};

// The service's delete, then the overlay leaves the tracker. Result: nothing.
class LMActionDeleteOverlay : public LMDataAction {
public:
    static std::shared_ptr<LMActionDeleteOverlay> create(const std::shared_ptr<LKOverlay>& overlay,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionDeleteOverlay"; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any&) override {
        setOutput(std::any{});
    }
};

// Each nimbo deleted in turn (the first failure stops the rest), then the overlay. Result: nothing.
class LMActionDeleteOverlayAndAssociatedNimbos : public LMDataAction {
public:
    static std::shared_ptr<LMActionDeleteOverlayAndAssociatedNimbos> create(
        const std::shared_ptr<LKOverlay>& overlay, const std::vector<std::shared_ptr<LKNimbo>>& associatedNimbos,
        std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LMActionDeleteOverlayAndAssociatedNimbos"; }
    void doActionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any&) override {
        setOutput(std::any{});
    }
};

// The picture downsized for training and sent as PNG. Result: the new trigger's id.
class LKActionAddTriggerImage : public LMDataAction {
public:
    // Null (and logged) when the picture cannot be encoded or its PNG exceeds 2 MiB.
    static std::shared_ptr<LKActionAddTriggerImage> create(const std::shared_ptr<platform::ui::Image>& image,
                                                           const std::optional<std::string>& name,
                                                           const std::optional<LKLocation>& location, bool watermark,
                                                           const std::optional<std::vector<std::uint8_t>>& mask,
                                                           std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionAddTriggerImage"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
    // The PNG that went up.
    const std::vector<std::uint8_t>& pngData() const { return m_png; }

private:
    std::vector<std::uint8_t> m_png;
};

// Result: std::vector<std::shared_ptr<LKTrigger>>.
class LKActionGetMyTriggers : public LMDataAction {
public:
    static std::shared_ptr<LKActionGetMyTriggers> create(std::uint32_t maxResults, std::uint32_t skip,
                                                         std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionGetMyTriggers"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override {
        setOutput(result);
    }
};

// Result: the training picture (std::shared_ptr<platform::ui::Image>).
class LKActionGetTriggerImage : public LMDataAction {
public:
    static std::shared_ptr<LKActionGetTriggerImage> create(const std::string& worldId, bool watermark,
                                                           std::weak_ptr<LKActionDelegate> delegate);
    using LMDataAction::LMDataAction;
    std::string className() const override { return "LKActionGetTriggerImage"; }
    int defaultPriority() const override { return 8; }
    void operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) override;
};
