#pragma once
// Every data action the kit offers, with the shape it runs in, its default queue priority and whether it needs the
// network. Each concrete action's className(), defaultPriority() and isNetworkConnectionRequired() agree with its
// entry; the tests of each action folder hold them to it.

#include <string>
#include <vector>

// Queue priorities of actions and their operations. An HTTP operation of priority 0 or less runs on the
// low-priority queue, which the data manager suspends while something is tracked.
enum LKActionPriority : int {
    kLKActionPriorityVeryHigh = 8, // what the user waits for
    kLKActionPriorityNormal = 0,   // syncs and downloads
    kLKActionPriorityLow = -4,     // the failed-anywhere check
    kLKActionPriorityVeryLow = -8, // preloading
};

enum class LMActionShape {
    Direct,       // LKAction holding its operations, each hook handing over the next
    Sequence,     // LMActionPlus: operations and sub-actions one at a time
    Concurrent,   // LMConcurrentFetchAction: keyed members all at once
    DatabaseRead, // LMActionDatabase: one read of nimbos
    Service,      // LMActionService: a channel request, a read of its nimbos, a channel write
};

enum class LMActionNetwork {
    No,
    Yes,
    Conditional, // only in some states (for example once a request is queued)
};

struct LMActionCatalogueEntry {
    const char* name;
    LMActionShape shape;
    int priority;
    LMActionNetwork network;
};

const std::vector<LMActionCatalogueEntry>& LMActionCatalogue();
// The entry of a class name, or null.
const LMActionCatalogueEntry* LMActionCatalogueEntryNamed(const std::string& name);
