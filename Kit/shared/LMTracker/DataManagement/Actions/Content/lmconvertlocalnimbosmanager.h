#pragma once
// The process-wide converter of local-only overlays: while started, it reads which overlays exist only as
// placeholders on the phone and, one at a time, uploads each one's kept picture or video and moves its nimbos onto
// the uploaded overlay (LMActionConvertLocalNimbosForOverlay), whenever the last nimbo sync has completed, no newly
// created nimbo waits for its sync and the phone is on Wi-Fi. It remembers which uploaded overlay replaced which
// local one for the life of the process. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Kit/shared/LMTracker/DataManagement/Actions/lkaction.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"

class LKDataManager;

class LMConvertLocalNimbosManager : public LKActionDelegate,
                                    public std::enable_shared_from_this<LMConvertLocalNimbosManager> {
public:
    static constexpr std::uintmax_t kMaxUploadBytes = 20971520; // 20 MiB; larger local data is never uploaded
    static constexpr double kRetryDelay = 30.0;                 // after a failed conversion

    static std::shared_ptr<LMConvertLocalNimbosManager> sharedManager();

    // Observes the network status, the nimbo sync state and added overlays, then reads the local overlay ids.
    void start();
    // Stops observing, cancels the running read and conversion and forgets the waiting ids (not the replacements).
    void stop();
    // The uploaded overlay that replaced the given local one, or the given overlay itself.
    std::shared_ptr<LKOverlay> replacementForOverlay(const std::shared_ptr<LKOverlay>& overlay) const;

    void checkLocalOverlays();
    void uploadNextOverlay();
    void cancelUpload();
    void networkStatusUpdated(int status);
    void didSyncNimbos();
    void overlayAdded();

    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    // None while stopped.
    const std::optional<std::set<std::string>>& overlaysToUpload() const { return m_overlaysToUpload; }
    const std::map<std::string, std::shared_ptr<LKOverlay>>& replacedOverlays() const { return m_replacedOverlays; }
    const std::shared_ptr<LKAction>& getLocalOverlaysAction() const { return m_getLocalOverlaysAction; }
    const std::shared_ptr<LKAction>& convertNimbosAction() const { return m_convertNimbosAction; }

    // The data manager it works with: the shared one unless a test gives another.
    void setDataManagerForTesting(std::function<std::shared_ptr<LKDataManager>()> dataManager);

    LMConvertLocalNimbosManager() = default;
    ~LMConvertLocalNimbosManager() override;

private:
    std::shared_ptr<LKDataManager> dataManager() const;

    std::optional<std::set<std::string>> m_overlaysToUpload;
    std::map<std::string, std::shared_ptr<LKOverlay>> m_replacedOverlays;
    std::shared_ptr<LKAction> m_getLocalOverlaysAction;
    std::shared_ptr<LKAction> m_convertNimbosAction;
    std::function<std::shared_ptr<LKDataManager>()> m_dataManager;
    bool m_observing = false;
};
