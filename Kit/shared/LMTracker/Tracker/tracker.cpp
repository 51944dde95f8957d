/*
 * Joins the host application to the core tracker. Content from the host is converted into records
 * of the nimbo, overlay and world model stores; camera frames go to the core with the last sensor
 * values set, and drawing runs on one GL thread. Callbacks of the core come back through small
 * handler objects, which turn them into numbered events for the delegate or into requests to the
 * data source on the main thread. All of it hangs on one Engine object, built step by step in the
 * constructor and taken apart in a fixed order by tearDown, which first cuts the handlers off.
 */
#include "Kit/shared/LMTracker/Tracker/tracker.h"

#include "Kit/shared/LMTracker/Tracker/applicationloaders.h"
#include "Kit/shared/LMTracker/Tracker/augmentationwebobjc.h"
#include "Kit/shared/LMTracker/Tracker/lmaugmentationwebview.h"
#include "Kit/shared/LMTracker/Tracker/lmaugmentationloader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/augmentationweb.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/graphics/shadercache.h"
#include "core/augmentations/event/calltoaction.h"
#include "core/lumora/coretracker/enginevisualtracker.h"
#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/trackerevents.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/augmentations/event/augmentationevent.h"
#include "core/lumora/worldmodel/downloadmanager.h"
#include "core/lumora/worldmodel/legacylinkstore.h"
#include "core/lumora/worldmodel/modelrecognition.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/storepaths.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"
#include "platform/audio/audiodevice.h"
#include "platform/gl/glthread.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"

#include <jpeglib.h>
#include <cstring>

#include "vision/imageprocess/clone.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/visualtracking/building/glscheduler.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;
using orvanta::vision::lumoraLogger;
using orvanta::vision::LOG_ERROR;

namespace {

// The engine's model factory and the one model database detection searches.
class EngineRecognition : public lm::ModelRecognition {
public:
    // Each failure the engine names is turned into one ModelCreationError that carries a reason
    // and the engine's own text, so the world model store has a single type to catch. Exceptions
    // other than these five pass through unchanged. A new engine exception needs a catch here as
    // well as a reason in ModelCreationFailure.
    std::shared_ptr<const vt::VisualTrackingModel> createModel(const uint8_t* data, uint32_t size,
                                                               const std::shared_ptr<vt::ModelMetaData>& metaData) override {
        try {
            return vt::createVisualTrackingModel(data, size, metaData);
        } catch (const vt::ModelHasInvalidHeader& e) {
            throw lm::ModelCreationError(lm::ModelCreationFailure::InvalidHeader, e.what());
        } catch (const vt::ModelHasUnknownTrainingType& e) {
            throw lm::ModelCreationError(lm::ModelCreationFailure::UnknownTrainingType, e.what());
        } catch (const vt::ModelIsOldVersion& e) {
            throw lm::ModelCreationError(lm::ModelCreationFailure::OldVersion, e.what());
        } catch (const vt::ModelIsNewVersion& e) {
            throw lm::ModelCreationError(lm::ModelCreationFailure::NewVersion, e.what());
        } catch (const vt::FailedToCreateModel& e) {
            throw lm::ModelCreationError(lm::ModelCreationFailure::InvalidTraining, e.what());
        }
    }

    // Lets the store keep the database's lookup without knowing its type: add wraps it, and
    // removeModel unwraps it again.
    struct Lookup : lm::RecognitionLookup {
        vt::ModelLookupPtr lookup;
    };

    std::shared_ptr<lm::RecognitionLookup> add(const std::shared_ptr<const vt::VisualTrackingModel>& model,
                                               bool nonDatabase) override {
        auto lookup = std::make_shared<Lookup>();
        lookup->lookup = database.add(model, nonDatabase);
        return lookup;
    }

    void removeModel(const std::shared_ptr<lm::RecognitionLookup>& lookup) override {
        // The cast is unchecked, so the lookup must be one that add of this class returned, and it
        // must not be null.
        database.removeModel(static_cast<Lookup&>(*lookup).lookup);
    }

    // Public because the constructor's default factory gives the visual tracker this same
    // database; models added through the store are thereby the ones that detection searches.
    vt::VisualTrackingModelDatabase database;
};

// The engine's callbacks turned into messages to the tracker: download requests, tracker events and augmentation
// events. Detached first at tear-down, so late callbacks go nowhere.
class TrackerEventHandler : public lm::DownloadCallback,
                            public lm::TrackerCallback,
                            public orvanta::augmentations::AugmentationCallback {
public:
    explicit TrackerEventHandler(Tracker* tracker) : m_tracker(tracker) {}

    void onDownloadEvent(lm::DownloadEvent* event) override {
        // Ownership is taken before the tracker is looked at, so an event that arrives after
        // detach is still freed.
        std::unique_ptr<lm::DownloadEvent> owned(event);
        Tracker* tracker = m_tracker.load();
        if (!tracker)
            return;
        // The two events differ in what the core knows. DataRequired has the overlay's record and
        // asks for its data; OverlayRequired has just an id, so the data source is asked by id.
        // Events of other types are freed without a request.
        if (auto* data = dynamic_cast<lm::DataRequired*>(event))
            tracker->getDataForOverlayPriority(data->m_overlay, data->m_priority);
        else if (auto* overlay = dynamic_cast<lm::OverlayRequired*>(event))
            tracker->getDataForOverlayIdPriority(overlay->m_overlayId, overlay->m_priority);
    }

    // Finds the event's type by casts and sends the delegate a number with a JSON value. The shape
    // of the value depends on the number: a plain string for 4 and 5, a count for 10, a flag for
    // 6, an object with worldId and nimboId for 11 and 13 to 16, and null where nothing is set.
    // For example, NimboStarted for world w and nimbo n becomes code 11 with those two ids. An
    // event of an unlisted type is dropped, so a new one needs a branch here to reach the host.
    void onTrackerEvent(const lm::TrackerEvent& event) override {
        Tracker* tracker = m_tracker.load();
        if (!tracker)
            return;
        using json = nlohmann::json;
        auto nimboInfo = [](const std::string& world, const std::string& nimbo) {
            return json{{"worldId", world}, {"nimboId", nimbo}};
        };
        int code = 0;
        json info;
        if (dynamic_cast<const lm::TrackingFeedbackEvent*>(&event)) {
            code = 1; // the core's feedback carries no bytes
        } else if (auto* e = dynamic_cast<const lm::WorldFoundEvent*>(&event)) {
            code = 4;
            info = e->worldId;
        } else if (auto* e = dynamic_cast<const lm::WorldDroppedEvent*>(&event)) {
            code = 5;
            info = e->worldId;
        } else if (auto* e = dynamic_cast<const lm::NimboStarted*>(&event)) {
            code = 11;
            info = nimboInfo(e->worldId, e->nimboId);
        } else if (auto* e = dynamic_cast<const lm::NimboStateChangeEvent*>(&event)) {
            code = 12;
            // Made an array at once, so that a nimbo without states sends an empty list and not
            // null.
            json state = json::array();
            for (const auto& [overlayId, linkId] : e->states)
                state.push_back({{"overlayId", overlayId}, {"linkId", linkId}});
            info = {{"worldId", e->worldId}, {"state", state}, {"nimboId", e->nimboId}};
        } else if (auto* e = dynamic_cast<const lm::GLViewsRequiredEvent*>(&event)) {
            code = 10;
            info = e->count;
        } else if (auto* e = dynamic_cast<const lm::FinishedAttachingAugmentationToCameraEvent*>(&event)) {
            code = 6;
            info = e->keepCamera;
        } else if (dynamic_cast<const lm::StartedDetatchingAugmentationFromCameraEvent*>(&event)) {
            code = 7;
        } else if (dynamic_cast<const lm::TrackingAnythingStarted*>(&event)) {
            code = 8;
        } else if (dynamic_cast<const lm::TrackingAnythingFinished*>(&event)) {
            code = 9;
        } else if (auto* e = dynamic_cast<const lm::FinishedDetachingNimbo*>(&event)) {
            code = 14;
            info = nimboInfo(e->worldId, e->nimboId);
        } else if (auto* e = dynamic_cast<const lm::FinishedReattachingNimbo*>(&event)) {
            code = 16;
            info = nimboInfo(e->worldId, e->nimboId);
        } else if (auto* e = dynamic_cast<const lm::StartedDetachingNimbo*>(&event)) {
            code = 13;
            info = nimboInfo(e->worldId, e->nimboId);
        } else if (auto* e = dynamic_cast<const lm::StartedReattachingNimbo*>(&event)) {
            code = 15;
            info = nimboInfo(e->worldId, e->nimboId);
        } else {
            return;
        }
        // Called directly on the thread that raised the event; this path does not hop to the main
        // thread.
        tracker->didReceiveTrackerEventWithInfo(code, info);
    }

    // The same scheme for augmentation events, but with a numbering of its own: 4 is a found world
    // among the tracker events and an attachment to the camera here. The number only has meaning
    // together with the delegate method that receives it.
    void processEvent(orvanta::augmentations::AugmentationEvent* event) override {
        namespace aug = orvanta::augmentations;
        namespace events = aug::AugmentationEvents;
        Tracker* tracker = m_tracker.load();
        if (!tracker || !event)
            return;
        using json = nlohmann::json;
        int code = 0;
        json info;
        if (dynamic_cast<events::AugmentationStarted*>(event)) {
            code = 2;
            // The info stays null when no stored nimbo has this link, for example because it was
            // deleted while the augmentation was still running.
            if (auto world = worldOfLink(*tracker, event->m_id))
                info = *world;
        } else if (dynamic_cast<events::AugmentationResigned*>(event)) {
            code = 3;
        } else if (dynamic_cast<events::AugmentationAttachedToCamera*>(event)) {
            code = 4;
        } else if (dynamic_cast<events::AugmentationDetachedFromCamera*>(event)) {
            code = 18;
        } else if (auto* e = dynamic_cast<events::AugmentationSeekEvent*>(event)) {
            code = 19;
            info = e->m_position;
        } else if (dynamic_cast<events::AugmentationSelected*>(event)) {
            // Ends here: a selection is not reported to the host.
            return;
        } else if (auto* e = dynamic_cast<aug::AugmentationErrorEvent*>(event)) {
            code = 20;
            info = {{"errorString", e->m_message}, {"permanent", e->m_permanent}};
        } else if (auto* e = dynamic_cast<events::AugmentationAction*>(event)) {
            std::string url;
            // An action event gets its number from the kind of action it carries. Loading a URL
            // gives 8 and the info pane 22, and both continue below with the address and, when it
            // is found, the world. Showing a web augmentation sends its own message and returns,
            // since its info has other keys. Other actions, and an event whose action is null, are
            // dropped.
            if (auto* load = dynamic_cast<const aug::CTA::ActionLoadURL*>(e->m_action.get())) {
                code = 8;
                url = load->m_url;
            } else if (auto* pane = dynamic_cast<const aug::CTA::ActionInfoPane*>(e->m_action.get())) {
                code = 22;
                url = pane->m_url;
            } else if (auto* show = dynamic_cast<const aug::CTA::ActionShowAugmentationWeb*>(e->m_action.get())) {
                // The action holds the web augmentation weakly. The lock keeps it alive while its
                // address and corners are read.
                auto web = std::dynamic_pointer_cast<aug::AugmentationWeb>(show->m_web.lock());
                if (!web) // gone, or not a web page: nothing to show
                    return;
                info = {{"URL", web->url()}};
                // The frame key is left out when the corners form no usable rectangle; the address
                // is sent all the same.
                if (auto frame = webFrame(web->getAnchorPoints()))
                    info["frame"] = *frame;
                tracker->didReceiveAugmentationEventForAugmentationTypeWithInfo(21, event->m_id,
                                                                                event->m_overlayType, info);
                return;
            } else {
                return;
            }
            info = {{"urlStr", url}};
            if (auto world = worldOfLink(*tracker, event->m_id))
                info["worldID"] = *world;
        } else {
            return;
        }
        tracker->didReceiveAugmentationEventForAugmentationTypeWithInfo(code, event->m_id, event->m_overlayType, info);
    }

    void detach() { m_tracker.store(nullptr); }

    // The rectangle the four anchor points span, in the plane of their first two edges; none for corners that
    // are not four, whose first edges are degenerate, or that run clockwise (no right-handed frame).
    static std::optional<nlohmann::json> webFrame(const std::vector<orvanta::augmentations::Vector3d>& points) {
        // Builds two perpendicular axes from the first two edges and expresses the first corner in
        // them. Corners (10,20,0), (40,20,0), (40,60,0), (10,60,0) give the edges (30,0,0) and
        // (0,40,0), so the width is 30, the height 40, the axes are plain x and y, and the result
        // is x 10, y 20. The fourth point is required but not used in the calculation.
        if (points.size() != 4)
            return std::nullopt;
        using V = std::array<double, 3>;
        auto sub = [](const orvanta::augmentations::Vector3d& a, const orvanta::augmentations::Vector3d& b) { return V{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
        auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        auto norm = [&](const V& a) { return std::sqrt(dot(a, a)); };
        auto scaled = [](const V& a, double k) { return V{a[0] * k, a[1] * k, a[2] * k}; };
        auto minus = [](const V& a, const V& b) { return V{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
        const V edge1 = sub(points[1], points[0]);
        const V edge2 = sub(points[2], points[1]);
        const double width = norm(edge1), height = norm(edge2);
        constexpr double kTiny = 1e-12;
        // Written as a negated comparison so that a NaN length is refused too; with a plain
        // less-than test it would pass.
        if (!(width > kTiny) || !(height > kTiny))
            return std::nullopt;
        // Rows e1, e2, z made orthonormal in turn.
        V r0 = scaled(edge1, 1 / width);
        V r1 = scaled(edge2, 1 / height);
        // Takes away the part of the second edge that runs along the first, so skewed corners
        // still give a right angle. The height was measured before this and remains the full
        // length of the edge. If nothing is left, the two edges were parallel.
        r1 = minus(r1, scaled(r0, dot(r1, r0)));
        if (!(norm(r1) > kTiny))
            return std::nullopt;
        r1 = scaled(r1, 1 / norm(r1));
        // The third axis starts as the z axis and loses its parts along the other two. For corners
        // whose plane contains the z axis nothing is left, and the test below refuses them.
        V r2{0, 0, 1};
        r2 = minus(minus(r2, scaled(r0, dot(r2, r0))), scaled(r1, dot(r2, r1)));
        if (!(norm(r2) > kTiny))
            return std::nullopt;
        r2 = scaled(r2, 1 / norm(r2));
        // The cross product of the first two axes has to point to the same side as the third. For
        // corners (0,0,0), (0,1,0), (1,1,0) the edges are (0,1,0) and (1,0,0), their cross product
        // is (0,0,-1), and the result against (0,0,1) is -1: clockwise, so refused.
        const V cross{r0[1] * r1[2] - r0[2] * r1[1], r0[2] * r1[0] - r0[0] * r1[2], r0[0] * r1[1] - r0[1] * r1[0]};
        if (dot(cross, r2) <= 0)
            return std::nullopt;
        const V p0{points[0][0], points[0][1], points[0][2]};
        // x and y are the first corner measured along the two axes from the world's origin, not
        // the middle of the page.
        return nlohmann::json{{"x", static_cast<float>(dot(r0, p0))},
                              {"y", static_cast<float>(dot(r1, p0))},
                              {"width", static_cast<float>(width)},
                              {"height", static_cast<float>(height)}};
    }

private:
    static std::optional<std::string> worldOfLink(Tracker& tracker, const std::string& linkId) {
        // The world id is copied out of the record, so the caller holds nothing of the store's.
        if (const lm::Nimbo* nimbo = tracker.nimboStore().findNimboByLink(linkId))
            return nimbo->worldId;
        return std::nullopt;
    }

    // Atomic because callbacks read it on their own threads while tearDown clears it. Each
    // callback loads it once and works with that value, so it cannot turn null halfway through.
    std::atomic<Tracker*> m_tracker;
};

// The engine's warnings and errors, on all five of its channels, as error events.
class LoggerEventHandler : public orvanta::vision::LoggerEventCallback {
public:
    // Registers for warnings and above on each channel. Both this and the destructor walk the same
    // list from loggers(), so a channel added there is also unregistered again; one left
    // registered would call a destroyed object.
    explicit LoggerEventHandler(Tracker* tracker) : m_tracker(tracker) {
        for (auto* logger : loggers())
            logger->addEventCallback(this, orvanta::vision::LOG_WARNING);
    }
    ~LoggerEventHandler() override {
        for (auto* logger : loggers())
            logger->removeEventCallback(this);
    }
    // May be called on whichever thread logs. The tracker only queues the message for the main
    // thread, so logging does not wait for the host.
    void onLogEvent(int code, int level, const std::string& loggerName, const std::string& message) override {
        if (Tracker* tracker = m_tracker.load())
            tracker->didReceiveErrorEventWithInfo(code, {{"logLevel", level}, {"tag", loggerName}, {"log", message}});
    }
    void detach() { m_tracker.store(nullptr); }

private:
    static std::array<orvanta::vision::Logger*, 5> loggers() {
        namespace v = orvanta::vision;
        return {&v::visualTrackingLogger, &v::graphicsLogger, &v::augmentationsLogger, &v::lumoraLogger,
                &v::lumoraGraphicsLogger};
    }
    std::atomic<Tracker*> m_tracker;
};

// A required id the data layer left out: refused, and logged.
const std::string& required(const std::optional<std::string>& value, const char* what, const char* method) {
    if (!value) {
        // The text names both the method and the missing value. An overlay without its id, for
        // instance, throws "Tracker addOverlay: missing overlay id".
        lumoraLogger.getStream(LOG_ERROR, 0) << "Tracker " << method << ": no " << what << ", refused" << std::endl;
        throw std::invalid_argument(std::string("Tracker ") + method + ": missing " + what);
    }
    // A reference into the caller's optional and not a copy, so the object it belongs to has to
    // outlive the use of the result.
    return *value;
}

// Copies the core's record into a host object that shares nothing with the store. The actions of
// the links are not converted back: each link gets an empty list, so the result cannot replace the
// original by way of addNimbo without losing them.
std::shared_ptr<LMNimbo> toLMNimbo(const lm::Nimbo& nimbo) {
    std::vector<LMLink> links;
    links.reserve(nimbo.links.size());
    for (const auto& link : nimbo.links) {
        std::vector<LKPoint3D> points;
        points.reserve(link->placement.anchorPoints.size());
        for (const auto& p : link->placement.anchorPoints)
            points.push_back(LKPoint3D{p[0], p[1], p[2]});
        std::optional<LMAttachment> attachment;
        // Links without an attachment keep the optional empty. The fill mode is cast from its
        // number as it stands, the reverse of the cast in addNimbo, so both sides must use the
        // same numbers.
        if (const auto& a = link->placement.attachment)
            attachment = LMAttachment::attachmentWithTargetOriginFillMode(
                a->target, LKPoint3D{a->origin[0], a->origin[1], a->origin[2]},
                static_cast<LMAttachmentFillMode>(a->fillMode));
        links.push_back(
            LMLink::linkWithIdOverlayAssetNameLayerAnchorPointsHasUnitSquareAnchorPointsFadeOnStartHideOnStartAttachmentActions(
                link->id, link->overlayId, link->assetId, link->layer, points,
                link->placement.hasUnitSquareAnchorPoints, link->fadeOnStart, link->hideOnStart, attachment, {}));
    }
    return std::make_shared<LMNimbo>(LMNimbo::nimboWithIdWorldRevisionLinksPartitionViewportWeightPriority(
        nimbo.id, nimbo.worldId, nimbo.revision, links, nimbo.partition, nimbo.viewport, nimbo.weight,
        nimbo.priority));
}

std::shared_ptr<LKOverlay> toLKOverlay(const lm::Overlay& overlay) {
    auto result =
        LKOverlay::overlayWithIdRevisionTypeLoopsNopreload(overlay.id, overlay.revision, overlay.type, overlay.loops,
                                                          overlay.noPreload);
    // Left unset when the record has no address. addOverlay does the opposite and stores an unset
    // address as an empty string.
    if (!overlay.augDataURL.empty())
        result->augDataURL = overlay.augDataURL;
    return result;
}

std::shared_ptr<LKTrigger> toLKTrigger(const lm::WorldModel& model) {
    auto trigger = std::make_shared<LKTrigger>();
    trigger->uuid = model.getWorldId();
    trigger->revisionId = model.getRevisionId();
    // Location and heading are set only when the model has them, so that an absent value does not
    // reach the host as zero. The model's bytes and signature are not part of the result.
    if (model.isLocationAvailable())
        trigger->location = LKLocation{model.latitude(), model.longitude()};
    if (model.isHeadingAvailable())
        trigger->heading = model.heading();
    return trigger;
}

} // namespace

// The engine's server-detection requests become match requests of the data source.
class ServerDetectionHandler : public vt::ServerDetectionRequestHandler {
public:
    explicit ServerDetectionHandler(Tracker* tracker) : m_tracker(tracker) {}
    void requestServerDetection(const orvanta::imageprocessing::ViewF<8>& image) override {
        Tracker* tracker = m_tracker.load();
        if (!tracker)
            return;
        // A negative stride gives a request without a picture.
        std::vector<std::uint8_t> jpeg;
        // Encoded here, on the engine's calling thread. The request then owns its bytes and does
        // not need the view once it travels to the main thread.
        if (image.stride() >= 0)
            jpeg = Tracker::greyJPEG(static_cast<const std::uint8_t*>(image.data()), int(image.width()),
                                     int(image.height()), int(image.stride()));
        tracker->sendMatchRequest(LMMatchRequest::requestWithJPEGData(std::move(jpeg)));
    }
    void detach() { m_tracker.store(nullptr); }

private:
    std::atomic<Tracker*> m_tracker;
};

// How web overlays ask for their views: every request crosses to the main thread without waiting.
class NativeViewHandler : public orvanta::augmentations::AugmentationNativeCallback {
public:
    explicit NativeViewHandler(Tracker* tracker) : m_tracker(tracker) {}
    void detach() { m_tracker.store(nullptr); }

    void createWebView(float x, float y, float width, float height,
                       const std::shared_ptr<WebViewCreatedCallback>& callback) override {
        // The tracker takes the callback as a weak pointer, so a request still queued does not
        // keep the augmentation's side alive.
        if (Tracker* tracker = m_tracker.load())
            tracker->createWebViewWithFrameWithCallback({x, y, width, height}, callback);
    }
    void showView(void* view, orvanta::augmentations::Augmentation& augmentation,
                  const orvanta::augmentations::SE3d& pose,
                  const orvanta::augmentations::Matrix4d& projection) override {
        Tracker* tracker = m_tracker.load();
        if (!tracker || !view)
            return;
        // Column-major layer transforms: the pose (rotation, then translation) and the projection as it stands.
        const orvanta::augmentations::Matrix4d m = pose.toMatrix4d();
        std::array<float, 16> poseTransform{}, perspective{};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // Index c * 4 + r puts the columns one after another. The translation sits in
                // column 3, so its x, y and z land at 12, 13 and 14.
                poseTransform[c * 4 + r] = static_cast<float>(m(r, c));
                perspective[c * 4 + r] = static_cast<float>(projection(r, c));
            }
        // The GL view number is worked out now, while the augmentation is at hand. The block that
        // later runs on the main thread is given only its id and that number.
        tracker->showViewForAugmentationWithPosePerspectiveGlViewnum(viewOf(view), augmentation.getId(), poseTransform,
                                                                     perspective,
                                                                     tracker->getGLViewNumForAugmentation(augmentation));
    }
    void removeView(void* view, orvanta::augmentations::Augmentation& augmentation) override {
        if (Tracker* tracker = m_tracker.load(); tracker && view)
            tracker->removeViewForAugmentation(viewOf(view), augmentation.getId());
    }
    // Pages load as they stand: there is no host request to ask for.
    void requestURL(const std::string&, orvanta::augmentations::Augmentation&) override {}

private:
    // The views handed out are the Tracker's own web views.
    static std::shared_ptr<platform::ui::View> viewOf(void* view) {
        // The pointer arrives untyped, so it has to be the address of the LMAugmentationWebView
        // itself and not of one of its bases. The shared pointer made from it keeps the view alive
        // until the queued block has run.
        return static_cast<LMAugmentationWebView*>(view)->shared_from_this();
    }
    std::atomic<Tracker*> m_tracker;
};

// The delegate as the engine's threads reach it. A call from another thread holds the link shared, and
// setDelegate (on main) takes it alone: once it returns, the old delegate is called no more and its owner may go.
// Calls on main read it without holding it, since a handler there may itself clear the delegate.
struct DelegateLink {
    std::shared_mutex mutex;
    TrackerDelegate* delegate = nullptr;

    TrackerDelegate* load() {
        // The lock covers just the read. The pointer is used after it is released, which holds
        // good on the main thread because the delegate is replaced there too.
        std::shared_lock lock(mutex);
        return delegate;
    }
    void store(TrackerDelegate* value) {
        // Waits until calls running on other threads have returned.
        std::unique_lock lock(mutex);
        delegate = value;
    }
    template <class Call> void call(Call&& callDelegate) {
        if (platform::RunLoop::isMainThread()) {
            if (TrackerDelegate* current = load())
                callDelegate(*current);
            return;
        }
        // Held for the whole of the delegate's call. A handler on such a thread must therefore
        // neither set the delegate itself nor wait for the main thread: the main thread may be
        // inside store, waiting for this very lock, and neither would go on.
        std::shared_lock lock(mutex);
        if (delegate)
            callDelegate(*delegate);
    }
};

// Everything the tracker owns, in one place. Many members hold raw pointers to others: the core to
// the stores, the augmentation factory to the application loader and the native view handler, the
// scheduler to the GL thread. tearDown therefore resets them one by one instead of relying on the
// order of declaration. After a constructor that failed halfway, the members behind pointers may
// still be null.
struct Tracker::Engine {
    explicit Engine(Tracker* tracker) : downloads(tracker), serverDetection(tracker), nativeViews(tracker) {}
    ~Engine() { logs.reset(); }

    // Shared with requests still on their way to the main thread, which may outlive the tracker.
    std::shared_ptr<std::atomic<TrackerDataSource*>> dataSource = std::make_shared<std::atomic<TrackerDataSource*>>(nullptr);
    TrackerEventHandler downloads;
    ServerDetectionHandler serverDetection;
    NativeViewHandler nativeViews;
    std::unique_ptr<LoggerEventHandler> logs;
    std::shared_ptr<DelegateLink> delegate = std::make_shared<DelegateLink>();
    // The GL context of all engine drawing lives on this thread; null when none could be made.
    std::unique_ptr<platform::gl::GLThread> gl;
    // True only once this tracker has made the process-wide cache itself. A second tracker that is
    // refused leaves it false, so its tearDown does not shut down the cache the first one is
    // using.
    bool shaderCache = false;
    // Null without a GL thread; the core and the default visual tracker are then given a null
    // scheduler.
    std::unique_ptr<vt::GLScheduler> gpuScheduler;
    std::shared_ptr<EngineRecognition> recognition;
    std::unique_ptr<lm::WorldModelStore> worldModelStore;
    std::unique_ptr<lm::NimboStore> nimboStore;
    std::unique_ptr<lm::OverlayStore> overlayStore;
    VectorApplicationLoader appLoader;
    // Owns the adapters around the host's loaders. appLoader knows them by raw pointer, so an
    // entry must not be removed while appLoader can still be asked.
    std::vector<std::unique_ptr<AugmentationApplicationLoaderObjC>> hostLoaders;
    std::shared_ptr<orvanta::augmentations::AugmentationFactory> augmentationFactory;
    std::shared_ptr<lm::AugmentationStore> augmentationStore;
    std::unique_ptr<LMAugmentationLoader> loader;
    std::unique_ptr<lm::YCCBackgroundDrawingManager> background;
    std::unique_ptr<lm::Tracker> core;
    mutable std::mutex audioMutex; // the event thread and the data manager both recreate the context
    std::unique_ptr<platform::audio::AudioDevice> audio;

    // GL work of the caller, on the GL thread (at once when already there, or with no GL thread at all).
    template <class Work> void onGL(Work&& work) {
        // Queueing on the GL thread from the GL thread and then waiting would never end, so the
        // work runs in place there.
        if (!gl || gl->isGLThread()) {
            work();
            return;
        }
        // Callers pass lambdas that refer to their own local variables, such as the drew flag of
        // drawWithViewNumber. This must not return while the work is still to come, so the wait
        // cannot be dropped for speed. When the thread has stopped, the work is skipped and the
        // caller's variables keep the values they had.
        if (!gl->run(std::forward<Work>(work), true))
            lumoraLogger.getStream(orvanta::vision::LOG_WARNING, 0) << "GL thread stopped; GL work skipped"
                                                                    << std::endl;
    }
};

namespace {
// The camera model of the 640 x 480 frames the engine works on.
const vt::Camera kCamera{600.0, 600.0, 319.5, 239.5};
} // namespace

Tracker::Tracker(const std::string& diskPath, bool clear) : Tracker(diskPath, clear, nullptr, VisualTrackerFactory{}) {}

Tracker::Tracker(const std::string& diskPath, bool clear, const VisualTrackerFactory& makeVisualTracker)
    : Tracker(diskPath, clear, nullptr, makeVisualTracker) {}

namespace {
// The core's tracker at level 3 and up on the standard output, as the host's console shows them.
void routeCoreChannels() { lm::setCoreChannelsOutput(std::cout, orvanta::vision::LOG_WARNING); }
} // namespace

Tracker::Tracker(const std::string& diskPath, bool clear, LKApplicationLoader* appLoader,
                 const VisualTrackerFactory& makeVisualTracker)
    : m_diskPath(diskPath) {
    routeCoreChannels();
    // Made before the try block because everything after it, tearDown in the catch included, works
    // through m_engine.
    m_engine = std::make_unique<Engine>(this);
    Engine& engine = *m_engine;
    try {
        try {
            engine.gl = std::make_unique<platform::gl::GLThread>("TrackerGL");
        } catch (const platform::gl::GLContextError& e) {
            // Content still syncs and frames are still tracked; only drawing needs the context.
            lumoraLogger.getStream(LOG_ERROR, 0) << "Tracker has no GL context, nothing will be drawn: " << e.what()
                                                 << std::endl;
        }
        // The shader cache is process-wide: a second one means a second tracker.
        try {
            engine.onGL([] { orvanta::graphics::ShaderCache::init(); });
        } catch (const std::runtime_error&) {
            throw platform::Exception("TrackerCreationFailure", "Initialisation before previous Tracker was destroyed");
        }
        engine.shaderCache = true;

        engine.logs = std::make_unique<LoggerEventHandler>(this);
        // Made before the stores, which all keep their files below this folder.
        std::filesystem::create_directories(m_diskPath);
        engine.recognition = std::make_shared<EngineRecognition>();
        engine.worldModelStore = std::make_unique<lm::WorldModelStore>(
            std::make_shared<lm::FileResourceStore>(m_diskPath + "/worldmodels",
                                                    std::map<int, std::string>{{1, ".sig"}, {2, ".meta"}}),
            engine.recognition, clear);
        // The same size that useImageWithGyro demands of each camera frame; the two have to change
        // together.
        engine.background = std::make_unique<lm::YCCBackgroundDrawingManager>(640, 480);
        engine.nimboStore =
            std::make_unique<lm::NimboStore>(std::make_shared<lm::FileResourceStore>(m_diskPath + "/nimbos"), clear);
        engine.overlayStore = std::make_unique<lm::OverlayStore>(
            std::make_shared<lm::FileResourceStore>(m_diskPath + "/augdataoverlay"), m_diskPath + "/augdata", clear);
        // The factory below gets a pointer to the combined loader and not a copy, so a loader
        // registered later is found as well.
        if (appLoader)
            registerApplicationLoader(appLoader);
        // Takes raw pointers to two members of the Engine, so the factory and the augmentations it
        // makes have to be gone before the Engine is.
        engine.augmentationFactory = std::make_shared<AugmentationFactoryObjC>(
            std::make_shared<orvanta::augmentations::AugmentationAudioFactory>(), nullptr, &engine.appLoader,
            &engine.nativeViews);
        engine.augmentationStore = std::make_shared<lm::AugmentationStore>(
            engine.overlayStore.get(), &engine.downloads, engine.augmentationFactory);

        const std::string links = m_diskPath + "/links";
        // A links folder is left from the older layout of the store. It is converted unless the
        // caller asked for a clean start, and removed in both cases, so this happens once. If the
        // conversion throws, the removal is not reached and the old folder is still there at the
        // next start.
        if (lm::isRealDirectory(links)) {
            if (!clear)
                convertOldStoresToNewStores();
            lm::removeTree(links);
        }
        // Installed only now, after the conversion above; from here on the augmentation store
        // gives its jobs to threads.
        engine.loader = std::make_unique<LMAugmentationLoader>(engine.augmentationStore);
        if (engine.gl)
            engine.gpuScheduler = std::make_unique<vt::GLScheduler>(*engine.gl);
        lm::Tracker::VisualTrackerFactory factory = makeVisualTracker;
        // An empty factory, as the two-argument constructor passes it, stands for the engine's own
        // visual tracker. A test or a host can hand in another.
        if (!factory) {
            // The lambda captures plain pointers. That holds because tearDown destroys the core
            // before the scheduler, and the database lives until the Engine itself goes.
            vt::VisualTrackingModelDatabase* database = &engine.recognition->database;
            vt::Scheduler* scheduler = engine.gpuScheduler.get();
            factory = [database, scheduler](lm::LumoraDetectionManager& manager) {
                return std::make_unique<lm::EngineVisualTracker>(kCamera, database, manager, scheduler,
                                                                 vt::VisualTrackerOptions{});
            };
        }
        engine.core = std::make_unique<lm::Tracker>(kCamera, engine.nimboStore.get(), engine.augmentationStore.get(),
                                                    engine.background.get(), factory);
        engine.core->setScheduler(engine.gpuScheduler.get());
        engine.core->setWorldModelStore(engine.worldModelStore.get());
        // One handler object is registered in two roles: on the event queue for augmentation
        // events and on the core for tracker events. It is also the download callback given to the
        // augmentation store above.
        engine.core->eventQueue().callbacks().add(&engine.downloads);
        engine.core->addTrackerCallback(&engine.downloads);
        engine.core->setDetachingEnabled(true);
        // The camera screen starts tracking once capture runs.
        engine.core->stopTracking();
        // Overlays that no stored nimbo refers to are dropped at each start. It has to come after
        // the conversion, which fills both stores.
        removeUnusedAugmentations();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the careful order
        // of taking things apart has to be started by hand.
        tearDown();
        throw;
    }
}

// Late callbacks go nowhere; the core goes before the stores it holds; everything GL goes on the GL thread, the
// shader cache last, so that a later tracker can make its own.
void Tracker::tearDown() {
    Engine& engine = *m_engine;
    // Detached before it is destroyed, so a message logged in between finds no tracker. The other
    // handlers are members of the Engine and stay in place, but with a null tracker.
    if (engine.logs)
        engine.logs->detach();
    engine.logs.reset();
    engine.downloads.detach();
    engine.serverDetection.detach();
    engine.nativeViews.detach();
    // Clears the pointer inside the shared link. Blocks already queued on the main thread hold the
    // link and find null when they run.
    engine.delegate->store(nullptr);
    engine.dataSource->store(nullptr);
    // The job threads work inside the augmentation store, so they must have ended before the store
    // is destroyed further down.
    engine.loader.reset(); // waits for the job threads
    // GPU tasks queued without waiting point into the core: they run before it goes.
    if (engine.gpuScheduler)
        engine.gpuScheduler->drain();
    // Off the GL thread: its destructor joins the detection thread, which may be waiting for GL work.
    engine.core.reset();
    // Augmentations, their factory and the background hold GL objects, which can only be released
    // where the context is current. Pending augmentations go first, then the store, and then the
    // factory that made them. The null checks are for a constructor that failed before these were
    // made.
    engine.onGL([&engine] {
        if (engine.augmentationStore)
            engine.augmentationStore->destroyPendingAugmentations();
        if (engine.background)
            engine.background->cleanUpGL();
        engine.augmentationStore.reset();
        engine.augmentationFactory.reset();
        engine.background.reset();
    });
    // It was built on the GL thread object and therefore goes before it.
    engine.gpuScheduler.reset();
    // The augmentation store and the core held plain pointers to these stores; both are gone by
    // now.
    engine.overlayStore.reset();
    engine.nimboStore.reset();
    engine.worldModelStore.reset();
    if (engine.shaderCache)
        engine.onGL([] { orvanta::graphics::ShaderCache::shutdown(); });
    // Cleared even when the GL thread had stopped and the shutdown was skipped.
    engine.shaderCache = false;
    destroyAudioContext();
    // Last of the parts, since the steps above still send work to it.
    engine.gl.reset();
    m_engine.reset();
}

Tracker::~Tracker() {
    tearDown();
    // Posted once everything is released, the process-wide shader cache included, so an observer
    // may create the next tracker right away.
    platform::NotificationCenter::defaultCenter().postNotificationName("LKTrackerEndNotification");
}

platform::gl::GLThread* Tracker::graphicsContext() const { return m_engine->gl.get(); }

TrackerRect Tracker::trainingCropRect() const {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    return m_trainingCropRect;
}

void Tracker::setTrainingCropRect(const TrackerRect& rect) {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    m_trainingCropRect = rect;
}

void Tracker::createAudioContext() {
    std::lock_guard<std::mutex> lock(m_engine->audioMutex);
    // A device that is already open is only made current. After a failed attempt the pointer is
    // still null, so the next call tries to open one again.
    if (m_engine->audio) {
        m_engine->audio->makeCurrent();
        return;
    }
    m_engine->audio = platform::audio::AudioDevice::openDefault();
    // Without a device the overlays play silently; the platform has said so once on standard error, so this is
    // no error of each start.
    if (!m_engine->audio)
        lumoraLogger.getStream(orvanta::vision::LOG_INFO, 40008) << "Could not open audio device" << std::endl;
}

void Tracker::destroyAudioContext() {
    std::lock_guard<std::mutex> lock(m_engine->audioMutex);
    m_engine->audio.reset();
}

const platform::audio::AudioDevice* Tracker::audioDevice() const {
    std::lock_guard<std::mutex> lock(m_engine->audioMutex);
    // The lock protects the read and not the use: the pointer is good only until
    // destroyAudioContext runs, which each start of tracking also does.
    return m_engine->audio.get();
}

void Tracker::registerApplicationLoader(LKApplicationLoader* loader) {
    if (!loader)
        return;
    // Loaders are asked in the order they are registered. The adapters live on the heap behind
    // unique pointers, so the addresses given to appLoader stay valid when this vector grows.
    m_engine->hostLoaders.push_back(std::make_unique<AugmentationApplicationLoaderObjC>(loader));
    m_engine->appLoader.add(m_engine->hostLoaders.back().get());
}

VectorApplicationLoader& Tracker::appLoader() { return m_engine->appLoader; }
LMAugmentationLoader& Tracker::loader() { return *m_engine->loader; }

// Requests look the source up when their block runs on the main thread and not when they are
// queued. Setting null on that thread therefore also silences the requests still waiting.
void Tracker::setDataSource(TrackerDataSource* dataSource) { m_engine->dataSource->store(dataSource); }
TrackerDataSource* Tracker::dataSource() const { return m_engine->dataSource->load(); }

lm::WorldModelStore& Tracker::worldModelStore() { return *m_engine->worldModelStore; }
lm::NimboStore& Tracker::nimboStore() { return *m_engine->nimboStore; }
lm::OverlayStore& Tracker::overlayStore() { return *m_engine->overlayStore; }
lm::AugmentationStore& Tracker::augmentationStore() { return *m_engine->augmentationStore; }
vt::VisualTrackingModelDatabase& Tracker::modelDatabase() { return m_engine->recognition->database; }
lm::Tracker& Tracker::coreTracker() { return *m_engine->core; }

// ---- events

void Tracker::setDelegate(TrackerDelegate* delegate) { m_engine->delegate->store(delegate); }
TrackerDelegate* Tracker::delegate() const { return m_engine->delegate->load(); }

void Tracker::didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) {
    // Tracking is about to start augmentations: those with sound get a fresh audio context.
    if (code == 8 && m_trackerMode.load() != 4) {
        // Destroyed first because createAudioContext would keep an existing device. Code 8 is what
        // onTrackerEvent sends for TrackingAnythingStarted; in mode 4 the audio context is left
        // alone.
        destroyAudioContext();
        createAudioContext();
    }
    // Runs on the caller's thread and returns when the delegate has finished, so a slow handler
    // holds up the engine thread that raised the event.
    m_engine->delegate->call([&](TrackerDelegate& delegate) { delegate.didReceiveTrackerEventWithInfo(code, info); });
}

void Tracker::didReceiveAugmentationEventForAugmentationTypeWithInfo(int code, const std::string& augmentationId,
                                                                     int type, const nlohmann::json& info) {
    m_engine->delegate->call([&](TrackerDelegate& delegate) {
        delegate.didReceiveAugmentationEventForAugmentationTypeWithInfo(code, augmentationId, type, info);
    });
}

void Tracker::didReceiveErrorEventWithInfo(int code, const nlohmann::json& info) {
    // Always queued, unlike the other events, because a message can be logged on any thread and in
    // the middle of other work. The block captures the shared link and not the tracker, so it may
    // still run after the tracker is destroyed.
    platform::RunLoop::main()->perform(
        [link = m_engine->delegate, code, info] {
            if (TrackerDelegate* delegate = link->load())
                delegate->didReceiveErrorEventWithInfo(code, info);
        },
        false);
}

// ---- native views of web overlays

void Tracker::createWebViewWithFrameWithCallback(
    const TrackerRect& frame,
    const std::weak_ptr<orvanta::augmentations::AugmentationNativeCallback::WebViewCreatedCallback>& callback) {
    // Web views belong to the main thread. Nothing of the tracker is captured, so the request may
    // outlast it.
    platform::RunLoop::main()->perform(
        [frame, callback] {
            auto view = std::make_shared<LMAugmentationWebView>(
                platform::ui::Rect{frame.x, frame.y, frame.width, frame.height}, std::string());
            // The augmentation went first: the view goes with this block.
            if (auto alive = callback.lock())
                alive->webViewCreated(&view);
        },
        false);
}

void Tracker::showViewForAugmentationWithPosePerspectiveGlViewnum(const std::shared_ptr<platform::ui::View>& view,
                                                                  const std::string& augmentationId,
                                                                  const std::array<float, 16>& pose,
                                                                  const std::array<float, 16>& perspective,
                                                                  unsigned glViewNum) {
    // The view is captured as a shared pointer and the rest as values, so the block depends on
    // neither the tracker nor the augmentation being alive when it runs.
    platform::RunLoop::main()->perform(
        [link = m_engine->delegate, view, augmentationId, pose, perspective, glViewNum] {
            if (TrackerDelegate* delegate = link->load())
                delegate->showViewForAugmentationWithPosePerspectiveGlView(view, augmentationId, pose, perspective,
                                                                           glViewNum);
            // Placed for this frame: the page is pictured again when its picture is due.
            if (auto* web = dynamic_cast<LMAugmentationWebView*>(view.get()))
                web->pagePlaced();
        },
        false);
}

void Tracker::removeViewForAugmentation(const std::shared_ptr<platform::ui::View>& view,
                                        const std::string& augmentationId) {
    // Queued on the same run loop as the showing of views, and it keeps the view alive until the
    // delegate has been told to take it away.
    platform::RunLoop::main()->perform(
        [link = m_engine->delegate, view, augmentationId] {
            if (TrackerDelegate* delegate = link->load())
                delegate->removeViewForAugmentation(view, augmentationId);
        },
        false);
}

unsigned Tracker::getGLViewNumForAugmentation(const orvanta::augmentations::Augmentation& augmentation) const {
    // A negative answer from the core becomes view 0, since the result is unsigned and would
    // otherwise turn into a huge number.
    return static_cast<unsigned>(std::max(0, m_engine->core->getGLViewForAugmentation(&augmentation)));
}

// ---- run control

void Tracker::startTracking() { m_engine->core->startTracking(); }

void Tracker::stopTracking() {
    // Tracking stops before the cache is emptied, so frames do not go on filling it. The clean-up
    // comes last and is left to the core, which does it only when no model is active.
    m_engine->core->stopTracking();
    clearAugmentationCache();
    m_engine->core->cleanUpAugmentationsIfNoActiveModel();
}

bool Tracker::isRunning() const { return m_engine->core->isRunning(); }

void Tracker::setupGlCameraWithScreenSizeWithCameraSize(float screenWidth, float screenHeight, float cameraWidth,
                                                        float cameraHeight) {
    // Orientation 3: no extra rotation of the projection.
    m_engine->core->setupGLCamera(cameraWidth, cameraHeight, screenWidth, screenHeight, 3);
}

void Tracker::setScreenBufferSize(int width, int height) {
    m_screenBufferWidth.store(width);
    m_screenBufferHeight.store(height);
}

// ---- frames

void Tracker::setLatestAcceleration(const std::optional<std::array<double, 3>>& acceleration) {
    // Keeps just the newest value. It is not used up by a frame: each later frame gets the same
    // one until it is replaced, and an empty value means that the core is told nothing. Location
    // and heading work the same way.
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    m_latestAcceleration = acceleration;
}

void Tracker::setLatestLocation(const std::optional<std::pair<double, double>>& latitudeLongitude,
                                double horizontalAccuracy) {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    m_latestLocation = latitudeLongitude;
    m_latestLocationAccuracy = horizontalAccuracy;
}

std::optional<std::pair<std::pair<double, double>, double>> Tracker::latestLocation() const {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    // The accuracy means something only together with a position, so the two are returned as a
    // pair or not at all.
    if (!m_latestLocation)
        return std::nullopt;
    return std::pair{*m_latestLocation, m_latestLocationAccuracy};
}

void Tracker::setLatestHeading(const std::optional<std::array<double, 3>>& heading) {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    m_latestHeading = heading;
}

namespace {

// Process-wide, each touched by one thread only (capture, graphics). Logged at information level, so not written
// with the channels at their usual level; nothing is allocated then.
struct RateCounter {
    explicit RateCounter(const char* label) : label(label) {}
    void count() {
        const auto now = std::chrono::steady_clock::now();
        // The first call only starts the clock and is not counted itself; the next 100 calls then
        // measure 100 intervals.
        if (!started) {
            started = true;
            start = now;
            return;
        }
        if (++calls < 100)
            return;
        // With 100 calls in 4 seconds the line reports a rate of 25 per second. The end of one
        // measurement is the start of the next, so no time falls between them.
        const double seconds = std::chrono::duration<double>(now - start).count();
        lumoraLogger.getStream(orvanta::vision::LOG_INFO, 0)
            << label << ": " << 100 << " times in " << seconds << " seconds. Rate: " << (100 / seconds) << "/s"
            << std::endl;
        calls = 0;
        start = now;
    }
    const char* label;
    bool started = false;
    int calls = 0;
    std::chrono::steady_clock::time_point start;
};

RateCounter g_processedFrames("Processed frames");
RateCounter g_drawnFrames("Drawing frames");

} // namespace

void Tracker::useImageWithGyro(const TrackerCameraFrame& frame, const double* rotationRate) {
    // In mode 4 camera frames are ignored altogether, before their format is even looked at, while
    // drawing goes on.
    if (m_trackerMode.load() == 4)
        return;
    // Frames run one after another, whichever threads bring them. The sensor mutex is taken inside
    // this one, so code that holds the sensor mutex must not wait for a frame.
    std::lock_guard<std::mutex> oneFrameAtATime(m_frameMutex);
    // Counted before the checks, so refused frames are part of the rate.
    g_processedFrames.count();
    if (frame.pixelFormat != TrackerCameraFrame::kPixelFormat420v)
        throw platform::Exception("UnsupportedImageFormat", "");
    // Both planes are handed on with one row length; a frame without its chroma plane is not a camera frame.
    if (frame.width != 640 || frame.height != 480 || !frame.luma || !frame.chroma ||
        frame.lumaBytesPerRow != frame.chromaBytesPerRow || frame.lumaBytesPerRow < frame.width)
        throw platform::Exception("UnsupportedImageSize", "");

    std::optional<std::array<double, 3>> acceleration;
    std::optional<std::pair<double, double>> location;
    std::optional<std::array<double, 3>> heading;
    TrackerRect crop;
    double locationAccuracy = 0;
    {
        // All values are copied under one lock, which gives the frame a consistent set, and the
        // lock is released before the core starts its work. The sensor setters therefore do not
        // wait for tracking.
        std::lock_guard<std::mutex> lock(m_sensorMutex);
        acceleration = m_latestAcceleration;
        location = m_latestLocation;
        heading = m_latestHeading;
        crop = m_trainingCropRect;
        locationAccuracy = m_latestLocationAccuracy;
    }
    double gyro[3];
    if (rotationRate) {
        // From the device's axes to the camera's: x and y change places and all three signs are
        // turned. A rate of (1, 2, 3) becomes (-2, -1, -3). Acceleration and heading below go
        // through the same change, so the three must be altered together.
        gyro[0] = -rotationRate[1];
        gyro[1] = -rotationRate[0];
        gyro[2] = -rotationRate[2];
    }
    lm::Tracker& core = *m_engine->core;
    // Sensor values go in before the picture and, where they take a time, with the frame's own, so
    // the core has them when it works on this frame. They are passed on even when the frame itself
    // is not tracked.
    if (acceleration)
        core.useAcceleration(-(*acceleration)[1], -(*acceleration)[0], -(*acceleration)[2], frame.time);
    if (location)
        core.setLocation(lm::DeviceLocation{location->first, location->second, locationAccuracy});
    if (heading)
        core.useHeading(-(*heading)[1], -(*heading)[0], -(*heading)[2], frame.time);

    if (core.getAttachedAugmentation()) {
        // Nothing is tracked while an augmentation covers the camera; only the background follows.
        const vt::Frame background{frame.width, frame.height, frame.lumaBytesPerRow, frame.luma, frame.chroma, 0};
        core.useImageForBackgroundOnly(background);
        return;
    }
    // In mode 2 the frame is only rated as a training picture, within the crop rectangle. The
    // status goes to the delegate at once on this thread, and nothing is tracked.
    if (m_trackerMode.load() == 2) {
        const int status = core.assessCameraFrame(static_cast<int>(frame.width), static_cast<int>(frame.height), 8,
                                                  static_cast<int>(frame.lumaBytesPerRow), frame.luma, crop.x, crop.y,
                                                  crop.width, crop.height);
        m_engine->delegate->call([&](TrackerDelegate& delegate) { delegate.didAssessTrainingWithStatus(status); });
        return;
    }
    // The array gyro is filled only when a rotation rate came with the frame; otherwise null is
    // passed and its contents are not read.
    core.useImageWithGyro(frame.luma, frame.chroma, frame.width, frame.height, frame.lumaBytesPerRow, 8, frame.time,
                          rotationRate ? gyro : nullptr);
}

// ---- training

std::optional<int> Tracker::assessImage(const std::vector<std::uint8_t>& rgba, int width, int height) {
    // The width limit keeps width * 4 within an int. The amount of data is checked by division,
    // which cannot overflow as a product could: 399 bytes for 10 x 10 pixels give 399 / 4 = 99,
    // then 99 / 10 = 9 full rows, fewer than 10, so the picture is refused.
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4 || rgba.size() / 4 / static_cast<std::size_t>(width) < static_cast<std::size_t>(height))
        return std::nullopt;
    try {
        // Format 32: four bytes a pixel, red first; the rating turns it grey itself.
        return m_engine->core->assessCameraFrame(width, height, 32, width * 4, rgba.data(), 0, 0,
                                                 static_cast<float>(width), static_cast<float>(height));
    } catch (const std::invalid_argument& e) {
        lumoraLogger.getStream(orvanta::vision::LOG_WARNING, 0) << "Trigger picture not assessed: " << e.what() << std::endl;
        return std::nullopt;
    }
}

// ---- drawing

void Tracker::updateState() {
    const int mode = m_trackerMode.load();
    // Only modes 0, 1 and 4 draw, and the same test stands in drawWithViewNumber. The mode is read
    // once, so a change on another thread cannot split the decision.
    if (mode != 0 && mode != 1 && mode != 4)
        return;
    lm::Tracker& core = *m_engine->core;
    m_engine->onGL([&core] { core.updateState(); });
}

std::array<float, 8> Tracker::backgroundTextureCoordinates() const {
    const float w = static_cast<float>(m_screenBufferWidth.load());
    const float h = static_cast<float>(m_screenBufferHeight.load());
    // e is the height that a 4:3 picture has at the full width of the screen, and f the share cut
    // off at its top and at its bottom. For 1280 x 720, e is 960 and f is (960 - 720) / 2 / 960 =
    // 0.125, so rows 0.125 to 0.875 of the picture fill the screen. On a screen taller than 4:3, f
    // is negative and the coordinates leave the range 0 to 1. With a width of 0 nothing is cut,
    // which avoids a division by zero.
    const float e = w / 1.3333334f;
    const float f = e > 0 ? ((e - h) * 0.5f) / e : 0.0f;
    return {0, 1 - f, 1, 1 - f, 0, f, 1, f};
}

bool Tracker::drawWithViewNumber(unsigned view) {
    const int mode = m_trackerMode.load();
    if (mode != 0 && mode != 1 && mode != 4)
        return false;
    // Set again for each view drawn, so a new screen buffer size takes effect with the next draw.
    m_engine->background->setTextureCoordinates(backgroundTextureCoordinates());
    // One frame may be drawn in several views; counting only view 0 counts it once.
    if (view == 0)
        g_drawnFrames.count();
    if (!m_engine->gl)
        return false; // nothing can be drawn without a context
    // Stays false when the GL thread has stopped and the work is skipped, so the caller does not
    // take the view for drawn.
    bool drew = false;
    lm::Tracker& core = *m_engine->core;
    m_engine->onGL([&core, &drew, view] { drew = core.draw(static_cast<int>(view)); });
    return drew;
}

std::vector<std::string> Tracker::getTrackedNimboIds() const { return m_engine->core->getTrackedNimboIds(); }

void Tracker::findAugmentation(TrackerPoint point) {
    m_engine->core->processTap(static_cast<int>(point.x), static_cast<int>(point.y));
}

// ---- touches and gestures

int Tracker::coreGestureState(int state) { return state >= 1 && state <= 4 ? state : 0; }

// The core's phases begin at 1 and its 0 stands for whatever is not listed. Phase 0 therefore
// becomes 1, phases 1 and 2 both become 2, and 3 and 4 stay as they are.
int Tracker::coreTouchPhase(int phase) {
    switch (phase) {
    case 0:
        return 1;
    case 1:
    case 2:
        return 2;
    case 3:
        return 3;
    case 4:
        return 4;
    default:
        return 0;
    }
}

void Tracker::didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint, TrackerPoint,
                                                                      TrackerPoint latestTouch, int state) {
    // The core works from the position of the latest touch and the state alone. Fractions of a
    // position are cut off and not rounded, here and in the other gestures: 10.9 becomes 10.
    m_engine->core->processSwipe(static_cast<int>(latestTouch.x), static_cast<int>(latestTouch.y),
                                 coreGestureState(state));
}

void Tracker::didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint location, float angle,
                                                              int state) {
    // The core takes the angle before the scale, the other way round than this method. Both are
    // doubles there, so swapping them would compile.
    m_engine->core->processPinch(static_cast<int>(location.x), static_cast<int>(location.y), coreGestureState(state),
                                 static_cast<double>(angle), static_cast<double>(scale));
}

void Tracker::didRotateWithAngleAtLocationRecognizerState(float angle, TrackerPoint location, int state) {
    m_engine->core->processRotate(static_cast<int>(location.x), static_cast<int>(location.y), coreGestureState(state),
                                  static_cast<double>(angle));
}

void Tracker::didTouchAtLocationWithPhase(TrackerPoint location, int phase) {
    m_engine->core->processTouch(static_cast<int>(location.x), static_cast<int>(location.y), coreTouchPhase(phase));
}

void Tracker::attachAugmentationAtPoint(TrackerPoint point) {
    m_engine->core->processDoubleTap(static_cast<int>(point.x), static_cast<int>(point.y));
}

void Tracker::setLandscapeRotationPortraitRotationForAugmentationAttachedToCameraWithRect(int landscapeRotation,
                                                                                         int portraitRotation,
                                                                                         const TrackerRect& rect) {
    m_engine->core->setCameraAttachment(rect.x, rect.y, rect.width, rect.height, landscapeRotation, portraitRotation);
}

// The camera model as a 4 x 4 matrix in column order. The point (0.1, 0.2, 1) goes to x = 600 *
// 0.1 + 319.5 = 379.5, y = 600 * 0.2 + 239.5 = 359.5 and z = -1.
std::array<float, 16> Tracker::cameraTransform() const {
    // Translate by (cx, cy, 0), then scale by (fx, fy, -1).
    return {static_cast<float>(kCamera.fx), 0, 0, 0, 0, static_cast<float>(kCamera.fy), 0, 0, 0, 0, -1, 0,
            static_cast<float>(kCamera.cx), static_cast<float>(kCamera.cy), 0, 1};
}

// Rebuilds nimbos and overlays from the older store, which kept one record per link with the
// values of its nimbo and its overlay repeated in each. The constructor calls it once both new
// stores exist and deletes the old folder afterwards.
void Tracker::convertOldStoresToNewStores() {
    lm::AugmentationLinkStore legacy(m_diskPath + "/links", false);

    struct Collect : lm::AugmentationLinkStore::IterationCallback {
        explicit Collect(lm::OverlayStore& overlays) : overlays(overlays) {}
        void operator()(const lm::AugmentationLinkPtr& link) override {
            // Links are gathered by nimbo first, because a nimbo is stored as a whole with all its
            // links.
            byNimbo[link->nimboId].push_back(link);
            // Several links may use the same overlay. The first one creates the record and the
            // rest leave it alone, and so is an overlay that the new store already knew.
            if (!overlays.get(link->overlayId))
                overlays.add(std::make_shared<lm::Overlay>(link->overlayId, "0", link->type, link->augDataURL,
                                                           link->augDataStreamingURL, link->loops, link->noPreload,
                                                           link->hasLocalData));
        }
        lm::OverlayStore& overlays;
        std::map<std::string, std::vector<lm::AugmentationLinkPtr>> byNimbo;
    } collect(*m_engine->overlayStore);
    legacy.iterate(collect);

    for (const auto& [nimboId, links] : collect.byNimbo) {
        std::vector<lm::NimboLinkPtr> nimboLinks;
        for (const auto& link : links) {
            lm::LinkPlacement placement{link->anchorPoints, link->hasUnitSquareAnchorPoints, link->attachment};
            auto converted = std::make_shared<lm::NimboLink>(link->id, link->overlayId, "", link->layer, placement,
                                                             std::make_pair(link->fadeOnStart, link->hideOnStart));
            // Actions are carried over one by one with the trigger they belong to; timed ones have
            // their seconds as the key and go to a separate list.
            for (const auto& [trigger, actions] : link->callToActions)
                for (const auto& action : actions)
                    converted->addCallToAction(trigger, action);
            for (const auto& [seconds, actions] : link->timedCallToActions)
                for (const auto& action : actions)
                    converted->addTimedCallToAction(seconds, action);
            nimboLinks.push_back(std::move(converted));
        }
        // There is always a first link, since an entry of the map comes into being only by adding
        // one. What belongs to the nimbo is taken from that link alone; the others are not
        // compared with it.
        const auto& first = *links.front();
        m_engine->nimboStore->add(std::make_shared<lm::Nimbo>(nimboId, first.partition, first.worldId,
                                                              first.nimboRevision, std::move(nimboLinks),
                                                              static_cast<uint32_t>(first.priority),
                                                              static_cast<uint32_t>(first.weight), std::nullopt));
    }

    std::error_code error;
    // With the error code passed in, a missing folder gives an empty loop and not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(m_diskPath + "/augdata", error)) {
        const std::string name = entry.path().filename().string();
        // Skips names that cannot be an id in the store and overlays that already have a record.
        if (!lm::isValidStoreId(name) || m_engine->overlayStore->get(name))
            continue;
        // Data without a link gets a placeholder record, so that the overlay store knows of it.
        // When the constructor then calls removeUnusedAugmentations, the placeholders that no
        // nimbo uses are removed by the ordinary way.
        m_engine->overlayStore->add(
            std::make_shared<lm::Overlay>(name, "00", lm::AugmentationTypePlaceholder, "", "", false, false, false));
    }
}

// ---- calls to action

std::shared_ptr<orvanta::augmentations::CallToAction>
Tracker::getCTAFromLMCallToActionEvent(const LMCallToActionEvent& event) {
    namespace CTA = orvanta::augmentations::CTA;
    // Handled before the test for a value, because a random action consists of its subevents and
    // needs none. The subevents are converted by this same method, so they may be nested. Those
    // that give nothing are left out, and the list of choices may end up empty.
    if (event.type == kLMCTAEventRandom) {
        std::vector<orvanta::augmentations::CallToActionPtr> choices;
        for (const auto& sub : event.subevents)
            if (auto action = getCTAFromLMCallToActionEvent(sub))
                choices.push_back(std::move(action));
        return std::make_shared<CTA::ActionRandom>(std::move(choices));
    }
    // Types that give no action here are dropped without a message, whereas a known type that
    // lacks its value is logged below.
    if (event.type < 1 || event.type > 9 || event.type == 2)
        return nullptr;
    if (!event.value) {
        lumoraLogger.getStream(LOG_ERROR, 0) << "Call to action of type " << event.type << " without a value, dropped"
                                             << std::endl;
        return nullptr;
    }
    const std::string& value = *event.value;
    switch (event.type) {
    case kLMCTAEventURL:
        return std::make_shared<CTA::ActionLoadURL>(value);
    case kLMCTAEventStart:
        return std::make_shared<CTA::ActionStartLink>(value);
    case kLMCTAEventStop:
        return std::make_shared<CTA::ActionStopLink>(value);
    case kLMCTAEventFullscreen:
        return std::make_shared<CTA::ActionFullscreen>(value, event.keepCamera);
    case kLMCTAEventEndFullscreen:
        return std::make_shared<CTA::ActionFullscreenCancel>(value);
    case kLMCTAEventPause:
        return std::make_shared<CTA::ActionPauseLink>(value);
    case kLMCTAEventInfoPane:
        return std::make_shared<CTA::ActionInfoPane>(value);
    default:
        // Reached by a type within the range that has no case above; the callers skip a null
        // action.
        return nullptr;
    }
}

namespace {

// The seconds of a time trigger: the leading number of its value, 0 when there is none.
double triggerSeconds(const std::optional<std::string>& value) {
    if (!value)
        return 0;
    const char* text = value->c_str();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // "2.5s" gives 2.5, since reading stops at the first character that does not fit. "abc" moves
    // the end pointer nowhere and gives 0, and "1e999" overflows to infinity and gives 0 as well.
    // A negative number is returned as it is.
    return end == text || !std::isfinite(seconds) ? 0 : seconds;
}

} // namespace

// ---- content in

void Tracker::addModel(const LKTrigger& trigger) {
    // Both ids are checked before anything is built, so a refused trigger leaves the store as it
    // was. The references point into the trigger, which outlives this call.
    const std::string& id = required(trigger.uuid, "trigger id", "addModel");
    const std::string& revision = required(trigger.revisionId, "trigger revision", "addModel");
    lm::WorldModelMetaData metaData(id, revision);
    if (trigger.locationAvailable())
        metaData.setLocation(trigger.location->latitude, trigger.location->longitude);
    if (trigger.headingAvailable())
        metaData.setHeading(*trigger.heading);
    // A named empty vector lets the conditional below bind a reference on either side. With a
    // temporary in its place the model's bytes would be copied.
    static const std::vector<std::uint8_t> none;
    const auto& bytes = trigger.serialization ? *trigger.serialization : none;
    m_engine->worldModelStore->add(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   trigger.serializationSignature.value_or(""), metaData);
}

void Tracker::useModelFromTestDataWithId(const std::vector<std::uint8_t>& data, const std::string& worldId) {
    m_engine->worldModelStore->add(data.data(), static_cast<uint32_t>(data.size()), "",
                                   lm::WorldModelMetaData(worldId, ""));
}

void Tracker::addNimbo(const LMNimbo& nimbo) {
    const std::string& id = required(nimbo.nimboId, "nimbo id", "addNimbo");
    // The whole nimbo is converted first and given to the store in one step at the end. A missing
    // id in any link throws out of the loop, so the store never receives part of a nimbo. An
    // action that cannot be converted is treated more mildly: it is left out and the link stays.
    std::vector<lm::NimboLinkPtr> links;
    links.reserve(nimbo.links.size());
    for (const LMLink& link : nimbo.links) {
        lm::LinkPlacement placement;
        // Without anchor points the list stays empty; nothing is made up in their place.
        if (link.anchorPoints)
            for (const auto& p : *link.anchorPoints)
                placement.anchorPoints.emplace_back(p.x, p.y, p.z);
        placement.hasUnitSquareAnchorPoints = link.hasUnitSquareAnchorPoints;
        if (link.attachment) {
            const auto& a = *link.attachment;
            placement.attachment = lm::LinkAttachment{required(a.target, "attachment target", "addNimbo"),
                                                      lm::Vector3d(a.origin.x, a.origin.y, a.origin.z),
                                                      static_cast<int32_t>(a.fillMode)};
        }
        auto converted = std::make_shared<lm::NimboLink>(
            required(link.linkId, "link id", "addNimbo"), required(link.overlayId, "overlay id", "addNimbo"),
            link.assetName.value_or(""), link.layer, std::move(placement),
            std::make_pair(link.fadeOnStart, link.hideOnStart));
        for (const LMCallToAction& call : link.callToActions) {
            auto action = getCTAFromLMCallToActionEvent(call.event);
            if (!action)
                continue;
            // Timed actions are filed under their seconds and all others under the number of their
            // trigger. A time trigger without a readable value fires at 0 seconds by way of
            // triggerSeconds.
            if (call.trigger.type == kLMCTATriggerTime)
                converted->addTimedCallToAction(triggerSeconds(call.trigger.value), std::move(action));
            else
                converted->addCallToAction(call.trigger.type, std::move(action));
        }
        links.push_back(std::move(converted));
    }
    // Partition, world and revision are checked only here, while the arguments are made, which is
    // still before the store is touched.
    m_engine->nimboStore->add(std::make_shared<lm::Nimbo>(
        id, required(nimbo.partitionId, "partition id", "addNimbo"), required(nimbo.worldId, "world id", "addNimbo"),
        required(nimbo.revisionId, "nimbo revision", "addNimbo"), std::move(links), nimbo.priority, nimbo.weight,
        nimbo.viewportId));
}

void Tracker::addOverlay(const LKOverlay& overlay) {
    const std::string& id = required(overlay.uuid, "overlay id", "addOverlay");
    const std::string& revision = required(overlay.revisionId, "overlay revision", "addOverlay");
    TrackerDataSource* source = m_engine->dataSource->load();
    // The one question put to the data source directly: it is answered on the caller's thread
    // because the record needs the answer now. With no source set the data counts as not local.
    const bool hasLocalData = source && source->hasLocalDataForOverlay(overlay);
    m_engine->overlayStore->add(std::make_shared<lm::Overlay>(id, revision, overlay.augType,
                                                              overlay.augDataURL.value_or(""),
                                                              overlay.augDataStreamingURL.value_or(""), overlay.loops,
                                                              overlay.noPreload, hasLocalData));
    // The preload gets just the id, so it has to follow the add that makes the overlay known.
    if (!overlay.noPreload)
        m_engine->augmentationStore->preload(id, 1);
}

void Tracker::deleteNimbo(const std::string& nimboId) { m_engine->nimboStore->remove(nimboId); }
void Tracker::deleteWorld(const std::string& worldId) { m_engine->worldModelStore->remove(worldId); }
void Tracker::deleteOverlay(const std::string& overlayId) { m_engine->overlayStore->remove(overlayId); }

// ---- queries

std::shared_ptr<lm::WorldModel> Tracker::getWorldWithIdString(const std::string& worldId) {
    return m_engine->worldModelStore->get(worldId);
}

std::shared_ptr<LKTrigger> Tracker::getModelWithId(const std::string& worldId) {
    auto model = m_engine->worldModelStore->get(worldId);
    return model ? toLKTrigger(*model) : nullptr;
}

std::shared_ptr<LMNimbo> Tracker::getNimboWithId(const std::string& nimboId) {
    auto nimbo = m_engine->nimboStore->get(nimboId);
    return nimbo ? toLMNimbo(*nimbo) : nullptr;
}

int Tracker::getDownloadStatus(const std::string& nimboId) {
    // Answers 0 when the nimbo or its world is not stored, 2 when the data of at least one link is
    // missing, and 3 when all is there. A nimbo without links has nothing missing and gives 3. The
    // value 1 is not used here.
    auto nimbo = m_engine->nimboStore->get(nimboId);
    if (!nimbo || !m_engine->worldModelStore->get(nimbo->worldId))
        return 0;
    // The core's 4 is "data stored"; anything below it is missing, requested or not.
    for (const auto& link : nimbo->links)
        if (m_engine->augmentationStore->getDownloadStatus(link->overlayId) < 4)
            return 2;
    return 3;
}

std::shared_ptr<LKOverlay> Tracker::getOverlayWithId(const std::string& overlayId) {
    auto overlay = m_engine->overlayStore->get(overlayId);
    return overlay ? toLKOverlay(*overlay) : nullptr;
}

std::vector<std::shared_ptr<LKTrigger>> Tracker::getModels() {
    // The store hands its models one at a time to the callback, which converts them on the spot.
    // The caller gets copies and no hold on the store's records; getNimbos works the same way.
    struct Collect : lm::WorldModelStore::IterationCallback {
        void operator()(const std::shared_ptr<lm::WorldModel>& model) override { found.push_back(toLKTrigger(*model)); }
        std::vector<std::shared_ptr<LKTrigger>> found;
    } collect;
    m_engine->worldModelStore->iterate(collect);
    return collect.found;
}

std::vector<std::shared_ptr<LMNimbo>> Tracker::getNimbos() {
    struct Collect : lm::NimboStore::IterationCallback {
        void operator()(const lm::NimboPtr& nimbo) override { found.push_back(toLMNimbo(*nimbo)); }
        std::vector<std::shared_ptr<LMNimbo>> found;
    } collect;
    m_engine->nimboStore->iterate(collect);
    return collect.found;
}

std::vector<std::shared_ptr<LMNimbo>> Tracker::getNimbosWithOverlayId(const std::string& overlayId) {
    struct Collect : lm::NimboStore::IterationCallback {
        explicit Collect(const std::string& overlayId) : overlayId(overlayId) {}
        void operator()(const lm::NimboPtr& nimbo) override {
            for (const auto& link : nimbo->links)
                if (link->overlayId == overlayId) {
                    found.push_back(toLMNimbo(*nimbo));
                    // One match is enough. Without the break a nimbo with two links to this
                    // overlay would be listed twice.
                    break;
                }
        }
        // A reference to the method's argument, which is fine because the collector does not
        // outlive the call.
        const std::string& overlayId;
        std::vector<std::shared_ptr<LMNimbo>> found;
    } collect(overlayId);
    m_engine->nimboStore->iterate(collect);
    return collect.found;
}

std::set<std::string> Tracker::getOverlayIdsForNimboId(const std::string& nimboId) {
    // A set, so an overlay used by several links appears once. An unknown nimbo gives an empty
    // set, the same as one without links.
    std::set<std::string> ids;
    if (auto nimbo = m_engine->nimboStore->get(nimboId))
        for (const auto& link : nimbo->links)
            ids.insert(link->overlayId);
    return ids;
}

std::map<std::string, std::string> Tracker::getOverlaysWithRevision() {
    return m_engine->overlayStore->getOverlayRevisions();
}

std::set<std::string> Tracker::getDetectableModels() {
    std::vector<std::string> worlds;
    m_engine->core->getDetectableWorlds(worlds);
    return std::set<std::string>(worlds.begin(), worlds.end());
}

// ---- augmentation data

void Tracker::insertDataForOverlayWithRevisionTarred(const std::vector<std::uint8_t>& data,
                                                     const std::string& overlayId, const std::string& revision,
                                                     bool tarred) {
    m_engine->overlayStore->insertData(overlayId, revision, data.data(), data.size(), tarred);
}

void Tracker::insertDataFromFileForOverlayWithRevisionTarred(const std::string& path, const std::string& overlayId,
                                                             const std::string& revision, bool tarred) {
    m_engine->overlayStore->insertDataFromFile(overlayId, revision, path, tarred);
}

void Tracker::insertEmptyDataForOverlayWithRevision(const std::string& overlayId, const std::string& revision) {
    m_engine->overlayStore->insertEmptyData(overlayId, revision);
}

void Tracker::failedToGetDataForAugmentation(const std::string& overlayId) {
    // Goes to the augmentation store and not to the overlay store, because that is where the
    // request for the data came from.
    m_engine->augmentationStore->failedToGetData(overlayId);
}

// ---- requests to the data source

void Tracker::getDataForOverlayPriority(const std::shared_ptr<const lm::Overlay>& overlay, int priority) {
    // Converted before the hop, so the main thread works on an object of its own and not on the
    // core's record.
    auto converted = toLKOverlay(*overlay);
    platform::RunLoop::main()->perform(
        [link = m_engine->dataSource, converted, priority] {
            if (TrackerDataSource* source = link->load())
                source->getDataForOverlayPriority(converted, priority);
        },
        false);
}

void Tracker::getDataForOverlayIdPriority(const std::string& overlayId, int priority) {
    platform::RunLoop::main()->perform(
        [link = m_engine->dataSource, overlayId, priority] {
            if (TrackerDataSource* source = link->load())
                source->getDataForIdPriority(overlayId, priority);
        },
        false);
}

// ---- fixed placement

namespace {

// The engine's image of a training picture (a copy): format 8 or 32, blue first when the alpha byte comes first.
orvanta::imageprocessing::SharedImage<0, 0> engineImage(const TrackerImage& image) {
    // The limit of 16384 a side also keeps width * bytes at 65536 or less, well within an int.
    const bool sizes = image.width > 0 && image.height > 0 && image.width <= 16384 && image.height <= 16384;
    const int bytes = image.bitsPerPixel / 8;
    // The last row need not be padded to the full stride. A 100 x 50 picture of 32 bits with a
    // stride of 512 needs 512 * 49 + 400 = 25488 bytes, not 25600.
    if (!sizes || (image.bitsPerPixel != 8 && image.bitsPerPixel != 32) || image.stride < image.width * bytes ||
        image.pixels.size() < static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(image.height - 1) +
                                  static_cast<std::size_t>(image.width * bytes))
        throw platform::Exception("Invalid Image format", "");
    const int format = image.bitsPerPixel | (image.alphaFirst && image.bitsPerPixel == 32 ? IMG_BGR : 0);
    orvanta::imageprocessing::SharedImage<0, 0> out(static_cast<unsigned>(image.width),
                                                   static_cast<unsigned>(image.height), format);
    // Copied row by row, since the engine's image may have another stride than the source. Padding
    // bytes are not carried over.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(out.data() + static_cast<std::ptrdiff_t>(y) * out.stride(),
                    image.pixels.data() + static_cast<std::ptrdiff_t>(y) * image.stride,
                    static_cast<std::size_t>(image.width * bytes));
    return out;
}

std::vector<TrackerPoint3D> points3D(const std::vector<orvanta::augmentations::Vector3d>& corners) {
    std::vector<TrackerPoint3D> out;
    // Three corners are passed on and the one at index 2 is left out. A shorter list gives only
    // the corners it has, so the caller must not count on three; an empty list gives an empty
    // result.
    for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(3)})
        if (i < corners.size())
            out.push_back({corners[i][0], corners[i][1], corners[i][2]});
    return out;
}

} // namespace

// Only 1, 2 and 4 have a code of their own. Orientation 3 and any unknown value share code 3.
int Tracker::fixedPoseOrientationCode(int deviceOrientation) {
    switch (deviceOrientation) {
    case 1:
        return 0;
    case 2:
        return 2;
    case 4:
        return 1;
    default:
        return 3;
    }
}

TrackerRect Tracker::integerTrainingCrop(const TrackerRect& crop) {
    // The edges are rounded and the size is taken from them, so the box ends at the pixel nearest
    // to the true edge. With x 10.4 and width 20.3 the left edge becomes 10, the right edge 30.7
    // becomes 31, and the width is 21, whereas rounding the width alone would give 20.
    const int x0 = static_cast<int>(std::trunc(crop.x + 0.5));
    const int y0 = static_cast<int>(std::trunc(crop.y + 0.5));
    const float right = crop.x + crop.width, bottom = crop.y + crop.height;
    const int width = static_cast<int>(std::trunc(right + 0.5)) - x0;
    const int height = static_cast<int>(std::trunc(bottom + 0.5)) - y0;
    return {float(x0), float(y0), float(width), float(height)};
}

TrackerImage Tracker::setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(const TrackerImage& colour,
                                                                                         const TrackerImage& grey,
                                                                                         int deviceOrientation,
                                                                                         bool useDefaultPose,
                                                                                         bool drawTraining) {
    // Comes first and stays set even when one of the pictures is refused below.
    setTrackerMode(1);
    // Whole pixels, because the box given to the core is made of ints.
    const TrackerRect crop = integerTrainingCrop(trainingCropRect());
    // Both pictures are checked and copied before the core is touched. A bad one throws here and
    // leaves the earlier pose in place.
    auto colourImage = engineImage(colour);
    auto greyImage = engineImage(grey);
    if (IMG_GETBPP(greyImage.format()) != 8) {
        // Four bytes a pixel: made grey here rather than refused.
        orvanta::imageprocessing::SharedImage<0, 0> eight(greyImage.width(), greyImage.height(), 8);
        orvanta::imageprocessing::copyImageToGreyscale8(eight, greyImage);
        greyImage = std::move(eight);
    }
    const lm::TrainingBox box{int(crop.x), int(crop.y), int(crop.width), int(crop.height)};
    const int code = fixedPoseOrientationCode(deviceOrientation);
    lm::Tracker& core = *m_engine->core;
    // The lambda refers to the local images and the box, which works because onGL returns only
    // when the work has run or was skipped. The pose read after it depends on the same thing.
    m_engine->onGL([&] {
        if (useDefaultPose)
            core.setupDefaultFixedPose(colourImage, greyImage, box, code, drawTraining);
        else
            core.setupFixedPoseFromImage(colourImage, greyImage, box, code, drawTraining);
    });
    const auto pose = core.getTrainingPose();
    // Twelve numbers: the rotation row by row at 0 to 8 and the translation at 9 to 11. Row 1,
    // column 2 of the rotation is thus at 1 * 3 + 2 = 5.
    std::array<double, 12> values{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            values[std::size_t(r * 3 + c)] = pose.rotation().matrix()[r][c];
    for (int i = 0; i < 3; ++i)
        values[std::size_t(9 + i)] = pose.translation()[i];
    {
        // Locked only to store the finished values, not while the core works. The mutex is the one
        // trainingPose reads under.
        std::lock_guard<std::mutex> lock(m_sensorMutex);
        m_trainingPose = values;
    }
    return setupImageForFixedPoseWithBackground();
}

std::optional<std::array<double, 12>> Tracker::trainingPose() const {
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    return m_trainingPose;
}

TrackerImage Tracker::setupImageForFixedPoseWithBackground() {
    lm::Tracker& core = *m_engine->core;
    // Without a trained pose there is no picture to cut from, and the caller gets an image without
    // pixels.
    if (!core.trainingManager().isTrained())
        return {};
    const lm::TrainingBox region = core.getTrainingImageDimensions();
    const auto training = core.setFixedPoseBackground();
    // A copy of just the training box, so the result has the size of the box and not that of the
    // whole picture.
    const auto cut = orvanta::imageprocessing::cloneSubImage(orvanta::imageprocessing::ViewF<0>(training), region);
    TrackerImage out;
    out.width = int(cut.width());
    out.height = int(cut.height());
    out.bitsPerPixel = 32;
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    const int bytes = IMG_GETBPP(cut.format()) / 8;
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* row = cut.data() + static_cast<std::ptrdiff_t>(y) * cut.stride();
        for (int x = 0; x < out.width; ++x) {
            // The result has no padding, so the offset is y * stride + x * 4: in a picture 100
            // pixels wide, the pixel at x 2, y 1 begins at byte 408.
            std::uint8_t* q = &out.pixels[static_cast<std::size_t>(y) * out.stride + static_cast<std::size_t>(x) * 4];
            if (bytes == 1) {
                // A grey value is written three times: 90 becomes 90, 90, 90 with the 255 of the
                // alpha byte after it. Pixels with more bytes keep their first three in the order
                // they have.
                q[0] = q[1] = q[2] = row[x];
            } else {
                std::memcpy(q, row + static_cast<std::ptrdiff_t>(x) * bytes, 3);
            }
            q[3] = 255;
        }
    }
    return out;
}

void Tracker::setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
    const std::string& overlayId, int type, float rotation, const std::string& dataURL, bool ignoreGravity,
    float aspectRatio, int pitch, bool) {
    m_engine->core->setFixedMovableAugmentationWithRotation(overlayId, type, double(rotation), dataURL, ignoreGravity,
                                                           double(aspectRatio), pitch);
}

void Tracker::setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
    const std::string& overlayId, int type, const std::string& dataURL, const std::vector<TrackerPoint3D>& anchors,
    bool hasLocalData) {
    // The corners are converted to the core's vectors one for one, in the order given; their
    // number is not checked here.
    std::vector<orvanta::augmentations::Vector3d> points;
    for (const auto& a : anchors)
        points.push_back(orvanta::augmentations::Vector3d{a.x, a.y, a.z});
    m_engine->core->setFixedMovableAugmentation(overlayId, type, dataURL, points, hasLocalData);
}

void Tracker::setFixedAugmentationDragMode(int mode) { m_engine->core->setFixedAugmentationDragMode(mode); }
void Tracker::removeFixedAugmentation() { m_engine->core->removeFixedAugmentation(); }

std::vector<TrackerPoint3D> Tracker::getFixedAugmentationAnchorPointsWorldPositions() {
    return points3D(m_engine->core->getFixedAugmentationAnchorPointsWorldPositions());
}

std::vector<TrackerPoint3D> Tracker::getFixedAugmentationAnchorPointsServerUnits() {
    return points3D(m_engine->core->getFixedAugmentationAnchorPointsServerUnits());
}

// ---- server-side matching

void Tracker::setServerSideMatching(bool on) {
    // Passing null turns the requests off. The handler is a member of the Engine and tearDown
    // destroys the core first, so the core's pointer to it stays valid.
    m_engine->core->setServerDetectionRequestHandler(on ? &m_engine->serverDetection : nullptr);
}

void Tracker::sendMatchRequest(const std::shared_ptr<LMMatchRequest>& request) {
    platform::RunLoop::main()->perform(
        [link = m_engine->dataSource, request] {
            if (TrackerDataSource* source = link->load())
                source->sendMatchRequest(request);
        },
        false);
}

std::vector<std::uint8_t> Tracker::greyJPEG(const std::uint8_t* pixels, int width, int height, int stride) {
    std::vector<std::uint8_t> out;
    // Refused input gives an empty vector and so does a failed encoding, so callers have one case
    // to check for. The stride may be larger than the width but not smaller.
    if (!pixels || width <= 0 || height <= 0 || stride < width)
        return out;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    // libjpeg's default error handler exits the process; this one throws out of the encoder instead.
    errors.error_exit = [](j_common_ptr) { throw std::runtime_error("JPEG encoding failed"); };
    // With a null buffer libjpeg allocates the memory itself and enlarges it as needed. It belongs
    // to the caller afterwards, hence the free at the end.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    try {
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = static_cast<JDIMENSION>(width);
        info.image_height = static_cast<JDIMENSION>(height);
        // One component has to match the greyscale colour space, and both must be set before
        // jpeg_set_defaults, which derives the other settings from them.
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 70, TRUE);
        jpeg_start_compress(&info, TRUE);
        // libjpeg advances next_scanline with every row written, which is what ends this loop.
        while (info.next_scanline < info.image_height) {
            // The interface takes rows that are not const, though the encoder only reads them.
            // Multiplying by the stride skips the padding between rows.
            JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::ptrdiff_t>(info.next_scanline) * stride);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        // Copied only after jpeg_finish_compress, which writes the rest of the data and sets the
        // final size.
        out.assign(buffer, buffer + size);
    } catch (const std::runtime_error&) {
        out.clear();
    }
    // Reached after success and failure alike, because the catch above does not return. Freeing a
    // null buffer does nothing.
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// ---- preloading, caches, clean-up

void Tracker::preloadAugmentations() {
    // Preloads what the stored nimbos refer to, at 1, the same value addOverlay uses; the request
    // for a single overlay below passes 2.
    for (const auto& id : m_engine->nimboStore->getOverlayIds())
        m_engine->augmentationStore->preload(id, 1);
}

bool Tracker::preloadAugmentation(const std::string& overlayId) {
    return m_engine->augmentationStore->preload(overlayId, 2);
}

void Tracker::removeUnusedAugmentations() {
    // Used means referred to by a stored nimbo at this moment. When new content comes in, an
    // overlay added before its nimbo would be removed by a call in between, so this belongs after
    // both are stored.
    const std::vector<std::string> usedIds = m_engine->nimboStore->getOverlayIds();
    const std::set<std::string> used(usedIds.begin(), usedIds.end());
    for (const auto& id : m_engine->overlayStore->getOverlayIds())
        if (!used.count(id))
            m_engine->overlayStore->remove(id);
}

void Tracker::invalidateCacheForNimbo(const std::string& nimboId) { m_engine->nimboStore->invalidateCacheFor(nimboId); }
void Tracker::invalidateCachedNimbos() { m_engine->nimboStore->invalidateCachedNimbos(); }
void Tracker::clearAugmentationCache() { m_engine->augmentationStore->clearCache(); }
