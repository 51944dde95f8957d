/*
 * Builds the actions that publish, move, share and delete nimbos, manage channels and upload
 * screenshots. Each create returns null when something essential is missing; otherwise the action
 * starts with its first operation, and operationDidFinishWithResult picks the next step by
 * comparing the finished operation with those kept in members. Where both sides change, the
 * service is asked first and the database written afterwards, so the phone does not show a change
 * the service refused. What setOutput received becomes the result, except where reportResult is
 * overridden to build its own.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"

#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {

// The code selects the request, and the input must hold the type that request reads: a plain id
// for fetching a nimbo, a dictionary for adding, editing, sharing and deleting. std::any hides a
// mismatch from the compiler.
std::shared_ptr<LMHTTPOpFetchHappenings> publishedHappenings(std::int32_t code, std::any input) {
    auto op = LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(code);
    op->setInput(std::move(input));
    return op;
}

// Follows the same rule for channels: the thumbnail and the share link take the bare channel id,
// creating and changing privacy take a dictionary.
std::shared_ptr<LMHTTPOpFetchChannels> channels(std::int32_t code, std::any input) {
    auto op = LMHTTPOpFetchChannels::operationFetchChannelsWithOpCode(code);
    op->setInput(std::move(input));
    return op;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionAddNimbo> LKActionAddNimbo::create(const std::string& overlayId, const std::string& name,
                                                           const std::string& triggerId,
                                                           const std::optional<LKLocation>& location,
                                                           const std::optional<std::string>& channelId,
                                                           std::optional<std::int32_t> privacy,
                                                           const std::vector<LKPoint3D>& anchorPoints,
                                                           std::weak_ptr<LKActionDelegate> delegate) {
    if (overlayId.empty() || name.empty() || triggerId.empty())
        return nullptr;
    auto action = make<LKActionAddNimbo>(std::move(delegate));
    // Kept because the output joins this name with the ids from the service's reply.
    action->m_anywhereName = name;
    LMDictionary input{{"accessory", overlayId}, {"name", name}, {"worldId", triggerId}, {"anchorPoints", anchorPoints}};
    // An absent location leaves its key out altogether, so the request code can tell it from a
    // real place.
    if (location)
        input["location"] = *location;
    // A channel id wins over the privacy, and at most one of the two is sent: with both given, the
    // privacy is dropped. An empty channel id counts as none, and with neither given, neither key
    // is set.
    if (LMHasText(channelId))
        input["channelId"] = *channelId;
    else if (privacy)
        input["privacy"] = *privacy;
    action->addOp(publishedHappenings(kLMFetchHappeningsAddAnywhere, std::move(input)));
    return action;
}

// The flag is set on success whatever the reply holds. A reply without one of the ids gives an
// empty string for it, and a result that is not JSON leaves the output with the name alone, so
// callers should test nimboId before using it.
void LKActionAddNimbo::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    LMSettings::setHasCreatedNimbo(true);
    nlohmann::json output = {{"name", m_anywhereName}};
    if (const auto* reply = LMResultAs<nlohmann::json>(result)) {
        output["nimboId"] = reply->value("nimboId", "");
        output["linkId"] = reply->value("linkId", "");
    }
    setOutput(output);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionMoveNimbo> LMActionMoveNimbo::create(const std::string& nimboId, const std::string& target,
                                                             std::weak_ptr<LKActionDelegate> delegate) {
    if (nimboId.empty() || target.empty())
        return nullptr;
    auto action = make<LMActionMoveNimbo>(std::move(delegate));
    action->m_nimboId = nimboId;
    action->m_target = target;
    // The move operation takes the whole nimbo and not just its id, so the nimbo is first fetched
    // from the service.
    action->addOp(publishedHappenings(kLMFetchHappeningsGetNimbo, nimboId));
    return action;
}

// Once m_store exists the service has already made the move, so an error from then on is kept and
// turned into a result that says so. Errors from the fetch or the move itself take the usual path.
// m_storeEnded is set before reporting, so the store can end this way just once.
void LMActionMoveNimbo::reportError(const platform::Error& error) {
    if (m_store && !m_storeEnded && !isFinished()) {
        m_storeEnded = true;
        m_storeError = error;
        reportResult();
        return;
    }
    LMDataAction::reportError(error);
}

// Runs fetch, move and store in that order. The fetch and the move are both HTTP operations: while
// m_move is still null the finished one must be the fetch, and afterwards the pointer tells them
// apart.
void LMActionMoveNimbo::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    if (op->kind() == LMOperationKind::HTTP && op != m_move) {
        const auto* nimbo = LMResultAs<std::shared_ptr<LKNimbo>>(result);
        // Covers both a result of another type and a null nimbo; either way the action stops
        // before anything is moved.
        if (!nimbo || !*nimbo) {
            reportError(LMActionError(kLMNimboNotFoundDomain, m_nimboId));
            return;
        }
        auto move = std::make_shared<LMHTTPOpMoveNimbo>();
        move->nimbo = *nimbo;
        move->targetString = m_target;
        // Set before addOp, so that the end of the move is recognised and not taken for another
        // fetched nimbo.
        m_move = move;
        addOp(m_move);
    } else if (op == m_move) {
        m_store = LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsMove);
        m_store->setInput(LMDBNimboMove{m_nimboId, m_target});
        addOp(m_store);
    } else if (op == m_store) {
        // From here an error no longer counts as a failed store.
        m_storeEnded = true;
    }
}

// Full success reports an empty value. A move that reached the service but not the database
// reports an object with movedOnService true and storedLocally false, so a caller that cares about
// the local copy has to look at the result and not just at the absence of an error.
void LMActionMoveNimbo::reportResult() {
    if (m_storeError) {
        // The service holds the move; the stored nimbo stays where it was until the next sync.
        QXLog(0, "Nimbo %s moved on the service but not in the database: %s", m_nimboId.c_str(),
              m_storeError->domain.c_str());
        LKAction::reportResult(nlohmann::json{
            {"movedOnService", true}, {"storedLocally", false}, {"error", m_storeError->domain}});
        return;
    }
    LKAction::reportResult(std::any{});
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionDeleteNimbo> LMActionDeleteNimbo::create(const std::shared_ptr<LKNimbo>& nimbo,
                                                                 std::weak_ptr<LKActionDelegate> delegate) {
    // The uuid is checked here because operationDidFinishWithResult dereferences it without asking
    // again.
    if (!nimbo || !LMHasText(nimbo->uuid))
        return nullptr;
    auto action = make<LMActionDeleteNimbo>(std::move(delegate));
    action->m_nimbo = nimbo;
    // The revision lets the service refuse the deletion of a nimbo that has changed since this
    // copy was loaded. A nimbo without one sends an empty string.
    action->addOp(publishedHappenings(kLMFetchHappeningsDeleteNimbo,
                             LMDictionary{{"linkId", *nimbo->uuid}, {"linkRevId", nimbo->revisionId.value_or("")}}));
    return action;
}

// Goes from the service to the database, then asks who else uses the trigger, and tells the
// tracker last. Each step is added when the one before has finished, so a refusal by the service
// leaves the stored nimbo and the tracker as they were.
void LMActionDeleteNimbo::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    const std::string id = *m_nimbo->uuid;
    const std::string trigger = m_nimbo->triggerId.value_or("");
    if (op->kind() == LMOperationKind::HTTP) {
        m_remove = LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsRemove);
        m_remove->setInput(id);
        addOp(m_remove);
    } else if (op == m_remove) {
        // The world model stays while another stored nimbo still shows on the same trigger.
        if (!trigger.empty()) {
            // Asked after the removal, so the deleted nimbo does not count itself as a remaining
            // user of the trigger.
            m_users = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsByWorldIds);
            m_users->setInput(std::vector<std::string>{trigger});
            addOp(m_users);
        } else {
            // Without a trigger there is no world model to decide about, so the tracker is told
            // about the nimbo alone.
            auto untrack = std::make_shared<LMTrackerOpPutNimbo>();
            untrack->setInput(LMTrackerPutNimboInput{{}, {}, {}, {id}, {}, {}});
            addOp(untrack);
        }
    } else if (op == m_users) {
        const auto* users = LMResultAs<std::vector<LKNimboPointer>>(result);
        LMTrackerPutNimboInput input;
        input.deletedNimbos = {id};
        // With two stored nimbos on a trigger, deleting the first leaves one user and the world
        // stays; deleting the second leaves none and the trigger goes too. A result of another
        // type is treated like an empty list.
        if (!users || users->empty())
            input.deletedTriggers = {trigger};
        auto untrack = std::make_shared<LMTrackerOpPutNimbo>();
        untrack->setInput(std::move(input));
        addOp(untrack);
    } else if (op->kind() == LMOperationKind::Tracker) {
        // The id becomes the output when the tracker has finished, the last of the steps.
        setOutput(id);
    }
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionShareAnywhere> LMActionShareAnywhere::create(
    const std::shared_ptr<LKNimbo>& anywhere, const std::optional<std::vector<std::uint8_t>>& data,
    const std::optional<std::string>& mimeType, std::weak_ptr<LKActionDelegate> delegate) {
    if (!anywhere || !LMHasText(anywhere->uuid))
        return nullptr;
    auto action = make<LMActionShareAnywhere>(std::move(delegate));
    action->m_anywhere = anywhere;
    // Data and type are needed together. If either is missing, the nimbo is shared as it is and
    // the other is ignored.
    if (data && LMHasText(mimeType)) {
        const auto& links = anywhere->links();
        if (links.empty())
            return nullptr; // nothing to put the data on
        // The data goes to the overlay of the first link; further links are left alone.
        action->m_edit = publishedHappenings(kLMFetchHappeningsEditAugmentation,
                                    LMDictionary{{"link", links.front()}, {"data", *data}, {"mimeType", *mimeType}});
        action->addOp(action->m_edit);
    }
    action->m_share = publishedHappenings(kLMFetchHappeningsShareAnywhere, LMDictionary{{"linkId", *anywhere->uuid}});
    // Both operations are added up front, unlike the chains above, because the share needs nothing
    // from the edit's result. The order of adding matters: the data has to be on the service
    // before the nimbo is shared.
    action->addOp(action->m_share);
    return action;
}

// When no data was given, m_edit is null and the share is the one step. The output comes from the
// share alone; the edit's result is used just as a signal that the local copy can go.
void LMActionShareAnywhere::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                         const std::any& result) {
    if (op == m_edit) {
        // The service holds the data now: the copy kept on the phone for the overlay goes.
        if (auto manager = this->manager(); manager && !m_anywhere->links().empty())
            if (const auto& augId = m_anywhere->links().front().augId)
                manager->deletePlaceheldAugDataForAugId(*augId);
        // Lets go of the operation, whose input holds the whole of the uploaded data.
        m_edit.reset();
    } else if (op == m_share) {
        setOutput(result);
        m_share.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionCreateChannel> LMActionCreateChannel::create(const std::string& name,
                                                                     LKChannelPrivacy privacy,
                                                                     const std::shared_ptr<platform::ui::Image>& icon,
                                                                     const std::optional<std::string>& description,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    if (name.empty())
        return nullptr;
    auto action = make<LMActionCreateChannel>(std::move(delegate));
    LMDictionary input{{"name", name}, {"privacy", LKChannel::privacyStringFromPrivacy(privacy)}};
    if (description)
        input["description"] = *description;
    if (icon) {
        auto png = icon->pngRepresentation();
        // An icon that cannot be encoded means no action at all, so a channel is not created
        // without the icon the user chose.
        if (png.empty())
            return nullptr;
        input["icon"] = std::move(png);
    }
    action->m_create = channels(kLMFetchChannelsCreate, std::move(input));
    action->addOp(action->m_create);
    return action;
}

// Creates the channel on the service, fetches its thumbnail if the reply carried none, and then
// inserts it into the database. Both ways lead to the same insert below, which runs once.
void LMActionCreateChannel::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                         const std::any& result) {
    if (op == m_create) {
        const auto* channel = LMResultAs<std::shared_ptr<LKChannel>>(result);
        // The later steps dereference the uuid, so a reply without a channel or without an id ends
        // the action here.
        if (!channel || !*channel || !LMHasText((*channel)->uuid)) {
            reportError(LMActionError("Error creating channel", "the service confirmed no channel"));
            return;
        }
        m_channel = *channel;
        if (!m_channel->thumbnailData) {
            m_thumbnail = channels(kLMFetchChannelsGetThumbnail, *m_channel->uuid);
            addOp(m_thumbnail);
        }
    } else if (op == m_thumbnail) {
        // An empty or unexpected thumbnail is passed over; the channel is still inserted, and
        // reportResult sees to the missing icon.
        if (const auto* bytes = LMResultAs<std::vector<std::uint8_t>>(result); bytes && !bytes->empty())
            m_channel->thumbnailData = *bytes;
    }
    if (op == m_create || op == m_thumbnail) {
        // m_thumbnail is set just above when the icon has to be fetched, so the create step stops
        // here and the insert waits for the thumbnail's turn. If the reply already had one,
        // m_thumbnail is null and the insert follows at once.
        if (op == m_create && m_thumbnail)
            return; // the insert follows the icon
        m_insert = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsInsertOne);
        m_insert->setInput(m_channel);
        addOp(m_insert);
    }
}

// The result is the channel itself, whether or not its thumbnail arrived. If the manager is gone,
// the sync is skipped and the channel is reported all the same.
void LMActionCreateChannel::reportResult() {
    // Without an icon, the channel sync fetches it later.
    if (m_channel && !m_channel->thumbnailData)
        if (auto manager = this->manager())
            manager->syncChannels();
    LKAction::reportResult(m_channel);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionDeleteChannel> LMActionDeleteChannel::create(const std::string& channelId,
                                                                     const std::string& channelRevId,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    // The second dictionary adds the revision to the id, and the two codes name the deletion on
    // the service and the removal from the database. The object is made directly and not through
    // make, so its priority is set by hand below.
    auto action = std::make_shared<LMActionDeleteChannel>(
        std::move(delegate), LMDictionary{{"channelId", channelId}},
        LMDictionary{{"channelId", channelId}, {"channelRev", channelRevId}}, kLMFetchChannelsDelete,
        kLMDBPutChannelsRemove);
    action->setPriority(action->defaultPriority());
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionChangeChannelPrivacy> LMActionChangeChannelPrivacy::create(
    LKChannelPrivacy privacy, const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    auto action = make<LMActionChangeChannelPrivacy>(std::move(delegate));
    action->m_privacy = privacy;
    action->m_channelId = channelId;
    // The request needs the whole channel, so the stored one is read first; the service is asked
    // after that.
    action->m_read = LMDBOpGetChannels::operationGetChannelsWithOpCode(kLMDBGetChannelsByIds);
    action->m_read->setInput(std::vector<std::string>{channelId});
    action->addOp(action->m_read);
    return action;
}

// Reads the stored channel, changes it on the service and then writes it back. The final update is
// not kept in a member, so its end matches neither branch and adds no further step.
void LMActionChangeChannelPrivacy::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                                const std::any& result) {
    if (op == m_read) {
        const auto* found = LMResultAs<std::vector<LKChannelPointer>>(result);
        if (!found || found->empty() || !found->back()) {
            // Nothing to change locally, so nothing is asked of the service.
            reportError(LMActionError("Channel not found", m_channelId));
            return;
        }
        m_channel = found->back();
        // The output shares this object, so the revision and privacy set after the service's
        // answer show up in the result without a second setOutput.
        setOutput(m_channel);
        m_change = channels(kLMFetchChannelsChangePrivacy, LMDictionary{{"privacy", m_privacy}, {"channel", m_channel}});
        addOp(m_change);
    } else if (op == m_change) {
        const auto* changed = LMResultAs<std::shared_ptr<LKChannel>>(result);
        // Taken before the new revision overwrites it, because the update names the stored channel
        // by id and old revision. If the service answers "2-b" for a channel at "1-a", the update
        // carries the channel with "2-b" and the pair of its id and "1-a".
        const std::string oldRevision = m_channel->revId.value_or("");
        // A reply without a revision leaves the old one in place; the privacy is changed either
        // way.
        if (changed && *changed && (*changed)->revId)
            m_channel->revId = (*changed)->revId;
        m_channel->privacy = static_cast<LKChannelPrivacy>(m_privacy);
        auto update = LMDBOpPutChannels::operationPutChannelsWithOpCode(kLMDBPutChannelsUpdate);
        update->setInput(LMDBChannelUpdate{{m_channel}, {{m_channelId, oldRevision}}});
        addOp(update);
    }
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetChannelShareLink> LMActionGetChannelShareLink::create(
    const std::string& channelId, std::weak_ptr<LKActionDelegate> delegate) {
    if (channelId.empty())
        return nullptr;
    auto action = make<LMActionGetChannelShareLink>(std::move(delegate));
    action->m_channelId = channelId;
    action->addOp(channels(kLMFetchChannelsGetShareLink, channelId));
    return action;
}

// The link is also kept in the settings under the channel's id, where it can be read later without
// asking the service. A result that is not a string saves nothing and sets no output.
void LMActionGetChannelShareLink::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&,
                                                               const std::any& result) {
    if (const auto* link = LMResultAs<std::string>(result)) {
        LMSettings::setShareURLForChannel(*link, m_channelId);
        setOutput(*link);
    }
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionAddScreenshot> LMActionAddScreenshot::create(const std::shared_ptr<platform::ui::Image>& image,
                                                                     const std::vector<std::string>& triggerEventIDs,
                                                                     const std::vector<std::string>& nimboIDs,
                                                                     const std::optional<LKLocation>& location,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    if (!image)
        return nullptr;
    auto op = std::make_shared<LMHTTPOpAddScreenshot>();
    // Encoded at creation, so a picture that gives no PNG is refused here with null and not during
    // the upload.
    op->image = image->pngRepresentation();
    if (op->image.empty())
        return nullptr;
    op->triggerEventIDs = triggerEventIDs;
    op->nimboIDs = nimboIDs;
    op->location = location;
    auto action = make<LMActionAddScreenshot>(std::move(delegate));
    action->addOp(op);
    return action;
}

// The service's answer is passed on as it came, and nothing is stored on the phone.
void LMActionAddScreenshot::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    setOutput(result);
}
