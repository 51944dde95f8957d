/*
 * Keeps one fixed table that describes data actions by class name, together with a lookup by that
 * name. The table is built the first time either function is called and does not change
 * afterwards, so the lookup can hand out pointers straight into it instead of copies. Nothing here
 * creates or runs an action. The rows are plain data that has to agree with the action classes, so
 * a change to an action's class name, default priority or network need must be made in its row as
 * well.
 */
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactioncatalogue.h"

// The table is a function-local static, so it is built on first use and C++ guarantees that this
// happens once even when several threads call at the same time. Building it on demand also lets
// other static initialisers call this without depending on the order in which source files are
// initialised. The reference stays valid until static objects are destroyed at exit.
const std::vector<LMActionCatalogueEntry>& LMActionCatalogue() {
    // Columns are class name, shape, default priority and network need. For example,
    // LMActionPreloadWebPage is Direct at -8 with network, so its HTTP work belongs on the
    // low-priority queue, while LKActionSearch at 8 does not. A sync at 0 also counts as low
    // priority there, because the limit is 0 or less. The No on a Concurrent row speaks for the
    // action alone: LMConcurrentFetchAction raises no network flag for the members it is given,
    // whereas LMActionPlus does. The Conditional rows are Sequences, whose answer can change as
    // items are added.
    static const std::vector<LMActionCatalogueEntry> entries = {
        // Synchronisation
        {"LMActionSyncTriggersAndNimbos", LMActionShape::Direct, 0, LMActionNetwork::Yes},
        {"LMActionMatchImage", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionTimestampSuperNimbo", LMActionShape::Sequence, 8, LMActionNetwork::No},
        {"LMActionSyncNimbo", LMActionShape::Direct, 0, LMActionNetwork::Yes},
        {"LMActionSyncTrigger", LMActionShape::Direct, 0, LMActionNetwork::Yes},
        {"LMActionSyncOverlay", LMActionShape::Direct, 0, LMActionNetwork::Yes}, // the data manager gives 8, 0 or -8
        // Channels
        {"LMActionSyncChannels", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionSyncChannelThumbnails", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionDownloadChannelThumbnails", LMActionShape::Concurrent, 0, LMActionNetwork::No},
        {"LMActionDownloadChannel", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionDownloadChannels", LMActionShape::Concurrent, 0, LMActionNetwork::No},
        {"LMActionDownloadMyChannels", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionGetChannels", LMActionShape::Direct, 0, LMActionNetwork::No},
        {"LMActionGetChannelsFromCache", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionGetSearchResultChannels", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionGetNimboCountForChannel", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetNimboCountForChannels", LMActionShape::Concurrent, 8, LMActionNetwork::No},
        // Subscriptions, likes and ratings
        {"LMActionChangeSubscriptions", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        // once the change is queued
        {"LMActionSubscribeSharedChannel", LMActionShape::Sequence, 8, LMActionNetwork::Conditional},
        {"LMActionLikeNimbo", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionLikeChannel", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetLikesForNimbo", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetLikesForChannel", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetLikesForNimbos", LMActionShape::Concurrent, 8, LMActionNetwork::No},
        {"LMActionGetLikesForChannels", LMActionShape::Concurrent, 8, LMActionNetwork::No},
        {"LMActionRateChannel", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        // Fetching nimbos
        {"LMActionGetHappenings", LMActionShape::Direct, 0, LMActionNetwork::No},
        {"LMActionGetUnsubscribedNearbyHappenings", LMActionShape::Direct, 0, LMActionNetwork::Yes},
        // when the channel is not the user's
        {"LMActionGetNimbosByChannel", LMActionShape::Sequence, 8, LMActionNetwork::Conditional},
        {"LMActionGetSuperNimbosByChannel", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetAllNimbosByOverlayId", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionGetNimbo", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionGetNimboForLink", LMActionShape::Direct, 8, LMActionNetwork::No},
        {"LMActionGetLinkIdsForNimbo", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionDownloadNimbos", LMActionShape::Concurrent, 0, LMActionNetwork::No},
        {"LMActionFetchWorldThumbnails", LMActionShape::Concurrent, 0, LMActionNetwork::No},
        {"LKActionGetLatestNimboViews", LMActionShape::Sequence, 8, LMActionNetwork::No},
        {"LKActionSearch", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionGetMyPrivateNimbos", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionGetMyPublicNimbos", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LKActionGetMyNimbos", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionGetSuperNimbos", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionGetSharedNimbos", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionGetMyAnywheres", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionGetSuperAnywheres", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LKActionGetAllNimbos", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionGetSharedAnywheres", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        {"LMActionCountMyAnywheres", LMActionShape::DatabaseRead, 0, LMActionNetwork::No},
        // Overlays and triggers
        {"LKActionAddOverlay", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LKActionConvertLocalNimbos", LMActionShape::Sequence, 0, LMActionNetwork::Conditional}, // once uploading
        {"LMActionConvertLocalNimbosForOverlay", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LMActionGetLocalOverlayIds", LMActionShape::Sequence, 0, LMActionNetwork::No},
        {"LKActionGetMyOverlays", LMActionShape::Sequence, 8, LMActionNetwork::No},
        {"LMActionDownloadMyOverlays", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMGetAccessoriesAction", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionGetAugmentationCounts", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMEditAugmentationAction", LMActionShape::Direct, 0, LMActionNetwork::Yes},
        {"LMActionDeleteOverlay", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionDeleteOverlayAndAssociatedNimbos", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LKActionAddTriggerImage", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LKActionGetMyTriggers", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LKActionGetTriggerImage", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        // Account, splash, help and background fetches
        {"LKActionLogoutUser", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LKActionChangeUserEmail", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetSplashInfo", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionGetSplashData", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionGetHelpLocation", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionRegisterNimboView", LMActionShape::Sequence, 0, LMActionNetwork::No},
        // the data manager gives 8, 0 or -8
        {"LMActionGetAugmentationData", LMActionShape::Sequence, 0, LMActionNetwork::Yes},
        {"LMActionPreloadWebPage", LMActionShape::Direct, -8, LMActionNetwork::Yes},
        {"LMActionGetFailedAnywheres", LMActionShape::Direct, -4, LMActionNetwork::Yes},
        // Publishing, moving, sharing and deleting
        {"LKActionAddNimbo", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionMoveNimbo", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionDeleteNimbo", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionShareAnywhere", LMActionShape::Direct, 8, LMActionNetwork::Yes},
        {"LMActionCreateChannel", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionDeleteChannel", LMActionShape::Service, 8, LMActionNetwork::Yes},
        {"LMActionChangeChannelPrivacy", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionGetChannelShareLink", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
        {"LMActionAddScreenshot", LMActionShape::Sequence, 8, LMActionNetwork::Yes},
    };
    // Returned by reference, so callers share this one vector. Returning it by value would leave
    // the lookup below with a pointer into a temporary that is already gone.
    return entries;
}

// The match is on the exact, case-sensitive string, and the prefixes are mixed: LKActionSearch and
// LMActionGetNimbo are both listed, so asking for LMActionSearch gives null. The framework's own
// base classes, such as LMActionPlus, have no row and give null too. The caller must not delete
// the result, and may keep it as long as the table lives.
const LMActionCatalogueEntry* LMActionCatalogueEntryNamed(const std::string& name) {
    // A linear scan in table order. The entry is taken by reference because its address is
    // returned; a copy would die with the loop iteration. The comparison has a std::string on its
    // left, so it compares characters and not the addresses of the literals. Were a name listed
    // twice, the earlier row would win.
    for (const auto& entry : LMActionCatalogue())
        if (name == entry.name)
            return &entry;
    // An unknown name is an ordinary outcome and not an error, so callers have to test for null
    // before reading the entry.
    return nullptr;
}
