/*
 * Carries each augmentation from a link to the slot or asset that shows it. On the graphics
 * thread, loadNimbo and update pick the targets that may load, mark them and issue a job for each.
 * The loader takes the job through registration, a data check and the factory, and leaves a
 * completion behind. drainCompletedLoads collects the completions and tells the targets the
 * outcome. m_mutex guards the job set, the completions and the cancelling of jobs. A target must
 * be marked before its job is issued, because the immediate loader runs this whole path inside
 * issue().
 */
#include "core/lumora/drawing/augmentationstore.h"

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/event/augmentationerrors.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/drawing/activeaugmentationlist.h"
#include "core/lumora/drawing/augmentationslot.h"
#include "core/lumora/tracker/lumorametadataprovider.h"
#include "platform/foundation/clock.h"
#include "vision/visualtracking/common/logger.h"

#include <algorithm>

namespace orvanta::lumora {

using namespace augmentations;
using vision::LOG_ERROR;
using vision::LOG_INFO;
using vision::LOG_SPAM;
using vision::LOG_WARNING;
using vision::lumoraLogger;
using vision::ScopedLock;

// The immediate loader is the default until a background loader is set, so m_loader is not null.
// The destruction queue is shared because the deleter of each created augmentation is built from
// it.
AugmentationStore::AugmentationStore(OverlayStore* overlays, DownloadCallback* callback,
                                     std::shared_ptr<AugmentationFactory> factory)
    : m_downloads(DownloadManager::create(overlays, callback)),
      m_destructions(std::make_shared<AugmentationDestructionQueue>()), m_immediateLoader(*this),
      m_loader(&m_immediateLoader), m_factory(std::move(factory)) {}

AugmentationStore::~AugmentationStore() {
    // Jobs still running on loader threads find themselves cancelled; what they make is queued, not handed over.
    clearCache();
    // clearCache leaves m_completed alone, so results that were not drained are dropped here.
    // Their deleters put the augmentations on the destruction queue.
    ScopedLock lock(m_mutex);
    m_completed.clear();
}

// The store does not own the loader, so the caller has to keep it alive while it is set. A switch
// affects jobs issued afterwards; those already passed on stay with the previous loader.
void AugmentationStore::setBackgroundLoader(AugmentationLoader* loader) {
    m_loader.store(loader ? loader : &m_immediateLoader);
}

// Draining right away means the target hears of success or failure before load returns. The drain
// takes the other waiting completions along as well.
void AugmentationStore::ImmediateLoader::load(AugmentationLoaderJob* job) {
    m_store.runLoaderJob(std::unique_ptr<AugmentationLoaderJob>(job));
    m_store.drainCompletedLoads();
}

// Stops at the queued completion and does not drain, since targets may be changed on the graphics
// thread only.
void AugmentationStore::loadInBackground(AugmentationLoaderJob* job) {
    runLoaderJob(std::unique_ptr<AugmentationLoaderJob>(job));
}

// The job belongs to the loader from here on. With the immediate loader it is already destroyed on
// return, so callers must not use the pointer again.
void AugmentationStore::issue(AugmentationLoaderJob* job) { m_loader.load()->load(job); }

// ---- nimbos and slots

void AugmentationStore::loadNimbo(ActiveAugmentationList& list, const std::shared_ptr<Nimbo>& nimbo,
                                  const Vector3d& p0, const Vector3d& p1, const Vector3d& p2) {
    std::vector<NimboLinkPtr> plain;
    std::vector<NimboLinkPtr> assets;
    for (const NimboLinkPtr& link : nimbo->links)
        (link->assetId.empty() ? plain : assets).push_back(link);
    // The stable descending sort is walked backwards for the slots, so they ascend by layer, and
    // links of equal layer come out in reverse: A5, B1, C1 gives C1, B1, A5. Assets keep the
    // descending order.
    const auto byLayerDescending = [](const NimboLinkPtr& a, const NimboLinkPtr& b) { return a->layer > b->layer; };
    std::stable_sort(plain.begin(), plain.end(), byLayerDescending);
    std::stable_sort(assets.begin(), assets.end(), byLayerDescending);

    // The slots are installed before any job runs, so a job's slot belongs to the list when its result arrives.
    std::vector<AugmentationSlotPtr> slots;
    std::vector<std::pair<AugmentationSlotPtr, bool>> ready;
    for (auto it = plain.rbegin(); it != plain.rend(); ++it) {
        AugmentationSlotPtr slot = createSlot(*it, nimbo, &list.getAssetManager());
        if (slot)
            slots.push_back(std::move(slot));
    }
    list.setSlots(slots, p0, p1, p2);
    for (const AugmentationSlotPtr& slot : slots) {
        const std::shared_ptr<const Overlay> overlay = slot->getOverlay();
        // Slots that fail one of these tests are not lost: update checks them again each frame.
        if (overlay && dataReady(overlay) && slot->shouldLoad()) {
            // Marked before issue, because with the immediate loader loadFailed can reach the slot
            // within that call, and because update skips marked slots.
            slot->activateDrawing();
            issue(new AugmentationLoaderJob(overlay, slot->getLink(), nimbo, &list.getAssetManager(), slot));
        }
    }
    // Assets get only a data request here; their jobs start in update once isLoadWanted says so.
    for (const NimboLinkPtr& link : assets)
        m_downloads->requestData(link->overlayId, 3);
    list.addAssets(assets);
    assignGLViews(list);
    lumoraLogger.getStream(LOG_INFO, 0) << "Tracker Loaded " << plain.size() << " augmentations for this model"
                                        << std::endl;
}

std::shared_ptr<AugmentationSlot> AugmentationStore::createSlot(const std::shared_ptr<const NimboLink>& link,
                                                                const std::shared_ptr<Nimbo>&, AssetFactory*) {
    // A missing overlay is no failure: the slot is made without one and update fills it in later.
    // Only an overlay already marked as failed costs the link its slot.
    const std::shared_ptr<const Overlay> overlay = m_downloads->getOverlay(link->overlayId);
    if (overlay && overlay->loadFailed)
        return nullptr;
    auto slot = std::make_shared<AugmentationSlot>(overlay, link);
    m_downloads->requestData(link->overlayId, 3);
    return slot;
}

// Decides on the issuing side whether a job makes sense at all; isDataReady checks again when the
// job runs.
bool AugmentationStore::dataReady(const std::shared_ptr<const Overlay>& overlay) {
    return DownloadManager::canDisplayWithoutData(overlay, 3) || m_downloads->getDownloadStatus(overlay->id) == 4;
}

// Walks the slots from the lowest layer up and opens a new view for a web overlay only if
// something was drawn since the last one. Drawn, web, drawn, web gives 0, 1, 1, 2. A slot without
// an overlay takes the current number and changes nothing.
void AugmentationStore::assignGLViews(ActiveAugmentationList& list) {
    int32_t view = 0;
    bool glBelow = true; // view 0 carries the camera background
    for (const AugmentationSlotPtr& slot : list.getSlots()) {
        if (const std::shared_ptr<const Overlay> overlay = slot->getOverlay()) {
            if (overlay->type == AugmentationTypeWeb) {
                if (glBelow)
                    ++view;
                glBelow = false;
            } else if (overlay->type != AugmentationTypeClickArea && overlay->type != AugmentationTypeJavascript) {
                // Click areas and scripts leave the flag as it is, so two web overlays with only
                // such a slot between them share a view.
                glBelow = true;
            }
        }
        slot->setGLViewNumber(view);
    }
    list.m_highestGLView = view;
    lumoraLogger.getStream(LOG_SPAM, 0) << "Need this many glLayers: " << view + 1 << std::endl;
}

void AugmentationStore::update(ActiveAugmentationList& list) {
    // Comes first so that slots and assets already know the results of finished loads when the
    // loops below decide what to issue.
    drainCompletedLoads();
    list.doAutomaticLoading();
    const double now = platform::Clock::currentTime();
    bool changed = false;
    for (const AugmentationSlotPtr& slot : list.getSlots()) {
        if (!slot->getOverlay()) {
            const std::shared_ptr<const Overlay> overlay = m_downloads->getOverlay(slot->getLink()->overlayId);
            if (!overlay)
                continue; // asked for when the slot was made; it arrives through the download manager
            // The type is known only now, and the view numbers depend on it, hence the renumbering
            // after the loops.
            slot->setOverlay(overlay);
            m_downloads->requestData(overlay->id, 3);
            changed = true;
        }
        // Precedes the checks below so that a slot whose retry delay has just run out can be
        // issued again in this same frame.
        slot->releaseFailedLoad(now);
        if (slot->getAugmentation() || slot->isDrawingActive())
            continue;
        const std::shared_ptr<const Overlay> overlay = slot->getOverlay();
        if (!dataReady(overlay))
            continue;
        if (slot->shouldLoad()) {
            slot->activateDrawing();
            issue(new AugmentationLoaderJob(overlay, slot->getLink(), list.m_nimbo, &list.getAssetManager(), slot));
        }
    }
    // Assets go through the same steps as slots, with markLoading in the place of activateDrawing
    // and isLoadWanted in that of shouldLoad.
    for (const std::shared_ptr<Asset>& asset : list.getAssetManager().getUnloadedAssets()) {
        if (!asset->getOverlay()) {
            const std::shared_ptr<const Overlay> overlay = m_downloads->getOverlay(asset->getLink()->overlayId);
            if (!overlay)
                continue;
            asset->setOverlay(overlay);
            m_downloads->requestData(overlay->id, 3);
            changed = true;
        }
        if (asset->getAugmentation() || asset->isLoading())
            continue;
        const std::shared_ptr<const Overlay> overlay = asset->getOverlay();
        if (!dataReady(overlay))
            continue;
        if (asset->isLoadWanted()) {
            asset->markLoading();
            issue(new AugmentationLoaderJob(overlay, asset->getLink(), list.m_nimbo, &list.getAssetManager(), asset));
        }
    }
    if (changed)
        assignGLViews(list);
}

// ---- jobs

bool AugmentationStore::registerJob(AugmentationLoaderJob* job) {
    // The validity check and the insertion share one lock, so clearCache cannot cancel the job
    // between them.
    ScopedLock lock(m_mutex);
    if (!job->isValid())
        return false;
    // emplace leaves an existing entry untouched, so `it` then points at the earlier job for the
    // same link object.
    auto [it, inserted] = m_jobs.emplace(job->m_link.get(), job);
    if (inserted)
        return true;
    if (it->second->isValid()) {
        lumoraLogger.getStream(LOG_ERROR, lumoraLogger.getBaseCode())
            << "Attempted to load duplicate augmentation job when another was already valid." << std::endl;
        return false;
    }
    // The earlier job has become invalid but may still be running. Its entry is taken over, and
    // the drain compares job pointers so that the old one cannot remove the new entry.
    it->second = job;
    return true;
}

bool AugmentationStore::isDataReady(const AugmentationLoaderJob& job) {
    if (!job.m_overlay) {
        lumoraLogger.getStream(LOG_WARNING, 0) << "Attempted to load augmentation "
                                               << (job.m_link ? job.m_link->overlayId : std::string())
                                               << " before document was acquired" << std::endl;
        return false;
    }
    // The listed types can be created without downloaded data; the others need download status 4.
    switch (job.m_overlay->type) {
    case AugmentationTypeVideo:
    case AugmentationTypeAnimation:
    case AugmentationTypeApplication:
    case AugmentationTypeWeb:
    case AugmentationTypeClickArea:
        return true;
    default:
        break;
    }
    if (m_downloads->getDownloadStatus(job.m_overlay->id) == 4)
        return true;
    lumoraLogger.getStream(LOG_WARNING, 0) << "Attempted to load augmentation " << job.m_overlay->id
                                           << " before data was acquired" << std::endl;
    return false;
}

// Called on a loader thread from createAugmentation and on the graphics thread from the drain,
// both times without the store's mutex held. Without an event queue the error is only logged.
void AugmentationStore::postLoadError(const Overlay& overlay, const NimboLink& link, const std::exception& error,
                                      bool permanent) {
    if (!m_eventQueue)
        return;
    auto* event = new AugmentationErrorEvent(link.id, error.what(), permanent);
    event->m_overlayType = overlay.type;
    m_eventQueue->postEvent(event);
}

// Writes permanentFailure only when it fails with a known verdict. If the factory returns null
// without throwing, the flag keeps the caller's false and the load is retried.
std::unique_ptr<Augmentation> AugmentationStore::createAugmentation(const AugmentationLoaderJob& job,
                                                                    bool* permanentFailure) {
    if (!job.m_link || !job.m_overlay || !job.m_nimbo) {
        lumoraLogger.getStream(LOG_ERROR, lumoraLogger.getBaseCode()) << "Invalid Job" << std::endl;
        *permanentFailure = true;
        return nullptr;
    }
    try {
        const LumoraMetaDataProvider provider(job.m_link, job.m_overlay, job.m_nimbo, job.m_assetFactory);
        const std::string folder = m_downloads->getDataPath(job.m_overlay->id, job.m_overlay->revision);
        return m_factory->loadAugmentation(provider, folder, m_eventQueue);
    } catch (const std::runtime_error& error) {
        lumoraLogger.getStream(LOG_ERROR, 40007) << error.what() << std::endl;
        // A data error or a runtime error that is no augmentation_error is permanent; other
        // augmentation errors may pass and are retried.
        const bool permanent = dynamic_cast<const augmentation_data_error*>(&error) ||
                               !dynamic_cast<const augmentation_error*>(&error);
        postLoadError(*job.m_overlay, *job.m_link, error, permanent);
        *permanentFailure = permanent;
        return nullptr;
    }
}

void AugmentationStore::runLoaderJob(std::unique_ptr<AugmentationLoaderJob> job) {
    if (!registerJob(job.get()))
        return; // cancelled, target gone, or a duplicate
    // Queued even when the data is missing or creation fails: an empty augmentation is how the
    // target learns of the failure and leaves its loading state.
    Completion completion;
    if (isDataReady(*job)) {
        // Creation runs without the mutex, so a slow factory does not block the graphics thread or
        // other loaders.
        std::unique_ptr<Augmentation> made = createAugmentation(*job, &completion.permanentFailure);
        // The custom deleter lets the last owner release the augmentation on any thread: it is
        // only queued there, and destroyed in destroyPendingAugmentations.
        if (made)
            completion.augmentation =
                std::shared_ptr<Augmentation>(made.release(), AugmentationDestroyer(m_destructions));
    }
    completion.job = std::move(job);
    // The job stays registered until its result is handed over, so no second job starts for the link meanwhile.
    ScopedLock lock(m_mutex);
    m_completed.push_back(std::move(completion));
}

void AugmentationStore::drainCompletedLoads() {
    std::deque<Completion> completed;
    {
        ScopedLock lock(m_mutex);
        // Taking the whole queue at once lets the callbacks and error posts below run without the
        // mutex.
        completed.swap(m_completed);
        // Once out of the job set, a job can no longer be cancelled by another thread, so its validity is
        // settled here.
        for (Completion& done : completed) {
            auto it = m_jobs.find(done.job->m_link.get());
            // The entry may be gone after clearCache or belong to a newer job for the same link,
            // so it is erased only if it still names this one.
            if (it != m_jobs.end() && it->second == done.job.get())
                m_jobs.erase(it);
            done.valid = done.job->isValid();
        }
    }
    const double now = platform::Clock::currentTime();
    for (Completion& done : completed) {
        AugmentationLoaderJob& job = *done.job;
        if (!done.valid)
            continue; // its augmentation, if any, goes to the destruction queue with the completion
        if (done.augmentation) {
            job.m_callback->augmentationLoaded(done.augmentation);
            continue;
        }
        if (done.permanentFailure && job.m_overlay)
            const_cast<Overlay&>(*job.m_overlay).loadFailed = true; // no slot is made for it again
        // loadFailed returns true when the slot has used up its retries. With three retries, the
        // fourth failure posts this error on top of the one createAugmentation posted for that
        // attempt. A permanent failure was reported there already and gets no second event.
        if (job.m_callback->loadFailed(now, done.permanentFailure) && job.m_overlay && job.m_link) {
            lumoraLogger.getStream(LOG_ERROR, 40007)
                << "Giving up loading augmentation " << job.m_link->id << " after "
                << AugmentationSlot::MaxLoadRetries << " retries" << std::endl;
            postLoadError(*job.m_overlay, *job.m_link, std::runtime_error("Loading failed repeatedly"), true);
        }
    }
}

// Cancels jobs that are still running as well as finished ones not yet drained, since both stay
// registered. The raw pointers are valid here because the drain removes an entry under this lock
// before its job is destroyed.
void AugmentationStore::clearCache() {
    ScopedLock lock(m_mutex);
    for (auto& [link, job] : m_jobs)
        job->invalidate();
    m_jobs.clear();
}

size_t AugmentationStore::jobsInFlight() const {
    ScopedLock lock(m_mutex);
    return m_jobs.size();
}

// Runs the queued destructors on the calling thread, in the order in which the augmentations were
// released.
void AugmentationStore::destroyPendingAugmentations() { m_destructions->destroyPending(); }

} // namespace orvanta::lumora
