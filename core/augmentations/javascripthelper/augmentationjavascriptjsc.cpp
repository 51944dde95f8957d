/*
 * Runs an augmentation's JavaScript file in its own JavaScriptCore context and lets it drive a set
 * of named assets. The context, asset class, handler lists and asset holders live in one Internal,
 * built on first need by getInternal; native callbacks find it again through the global object's
 * private pointer. Asset events are queued under a lock and reach script handlers from update,
 * while draw and touch calls go straight to the assets. A handler that overruns its time limit
 * ends all script work and the assets go on without it, whereas an overrun at the top level makes
 * later setups fail too.
 */
#include "core/augmentations/javascripthelper/augmentationjavascriptjsc.h"

#include "core/augmentations/javascripthelper/jsctimelimit.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/thread.h"

#include <JavaScriptCore/JavaScript.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvanta::augmentations {

using vision::augmentationsLogger;
using vision::LOG_DEBUG;
using vision::LOG_ERROR;
using vision::LOG_WARNING;

namespace {

// Goes with the log records for an exception the script raised, at its top level or in a handler;
// the other records here pass 0.
constexpr int kCodeScriptError = 30000;
constexpr const char* kProblemMessage = "JavaScriptCore has had a problem that has thrown";
constexpr const char* kTimeLimitMessage = "JavaScriptCore stopped a script that ran longer than its time limit";

// The limits stop runaway scripts. Sanitizer builds run our side of every call several times slower, which
// must not stop a script that a release build runs well within them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kTimeLimitScale = 10;
#else
constexpr double kTimeLimitScale = 1;
#endif

// Raised when the script's top level overran its limit: the augmentation does not try it again.
class ScriptTimeLimitError : public std::runtime_error {
public:
    // The type matters more than the text: getInternal catches it to tell an overrun from other
    // setup errors, which leave a later attempt open.
    ScriptTimeLimitError() : std::runtime_error(kTimeLimitMessage) {}
};

// ---- text between the kit (UTF-8) and the engine (UTF-16), every unit counted: a NUL is a character like any other

std::u16string utf8ToUtf16(std::string_view in) {
    // Decodes one sequence per turn. Anything malformed becomes U+FFFD and uses up one byte, so
    // decoding picks up again at the next byte. Euro sign: E2 82 AC starts with code 2, becomes
    // 0x82 after the second byte and 0x20AC after the third.
    std::u16string out;
    // Enough for the whole text: one to three bytes give one unit and four bytes give two, so
    // there are never more units than bytes.
    out.reserve(in.size());
    size_t i = 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char b = byte(i);
        // The defaults describe a bad lead byte: a stray continuation byte, C0, C1 or F5 and above
        // matches no branch below and leaves as U+FFFD with length 1.
        uint32_t code = 0xFFFD;
        size_t length = 1;
        int continuation = 0;
        uint32_t minimum = 0;
        if (b < 0x80) {
            code = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            code = b & 0x1F, continuation = 1, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            code = b & 0x0F, continuation = 2, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            code = b & 0x07, continuation = 3, minimum = 0x10000;
        }
        if (continuation > 0) {
            // The last continuation byte sits at i + continuation, so that index has to exist; a
            // sequence cut off by the end of the text counts as malformed.
            bool valid = i + static_cast<size_t>(continuation) < in.size();
            for (int k = 1; valid && k <= continuation; ++k) {
                if ((byte(i + k) & 0xC0) != 0x80)
                    valid = false;
                else
                    code = (code << 6) | (byte(i + k) & 0x3F);
            }
            // minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogate values
            // and values past U+10FFFF, such as F4 90 80 80 (0x110000), are refused as well.
            if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
                valid = false;
            if (valid)
                length = continuation + 1;
            else
                code = 0xFFFD;
        }
        if (code >= 0x10000) {
            // Splits the code into a surrogate pair: U+1F600 leaves 0xF600, whose top ten bits
            // 0x3D give D83D and whose low ten bits 0x200 give DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// Takes count units without looking for a terminator, so NUL units come through as zero bytes. A
// high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, written as F0 9F 98 80.
std::string utf16ToUtf8(const JSChar* in, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t code = in[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // The low surrogate has been used, so the loop must not meet it again and take it for
            // a lone one.
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD; // a lone surrogate
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// The first bytes of a text, cut where a UTF-8 sequence begins.
std::string cutText(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // text[maxBytes] exists because the text is longer than that. If it is a continuation byte,
    // the cut would split a sequence, so the end moves back to the lead byte, which is dropped
    // too: "ab" plus a euro sign (five bytes) cut at 4 gives "ab".
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// An engine string owned for one scope.
class ScopedJSString {
public:
    // Both sides of the cast are 16-bit units. The engine copies them, which is why the local
    // buffer may end with the constructor.
    explicit ScopedJSString(std::string_view utf8) {
        const std::u16string units = utf8ToUtf16(utf8);
        m_string = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
    }
    explicit ScopedJSString(const std::u16string& units)
        : m_string(JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size())) {}
    // Adopts a string the engine handed over (may be null).
    static ScopedJSString adopt(JSStringRef string) { return ScopedJSString(string); }
    // Emptying the source keeps the reference with one owner, so it is released once.
    ScopedJSString(ScopedJSString&& other) noexcept : m_string(other.m_string) { other.m_string = nullptr; }
    ScopedJSString& operator=(ScopedJSString&&) = delete;
    ~ScopedJSString() {
        if (m_string)
            JSStringRelease(m_string);
    }
    JSStringRef get() const { return m_string; }

private:
    // Takes over the caller's reference without retaining it again. It is private, so outside code
    // has to spell this out by calling adopt.
    explicit ScopedJSString(JSStringRef string) : m_string(string) {}
    JSStringRef m_string;
};

// Borrows the string: the reference stays with the caller, and null gives an empty text.
std::string toStdString(JSStringRef string) {
    if (!string)
        return {};
    return utf16ToUtf8(JSStringGetCharactersPtr(string), JSStringGetLength(string));
}

// The value as the script's String() gives it; empty when the conversion raised (the exception is set).
std::optional<std::string> valueToString(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
    // For an object the conversion can call the script's own toString or valueOf, so script code
    // can run, and raise, inside this line.
    ScopedJSString string = ScopedJSString::adopt(JSValueToStringCopy(ctx, value, exception));
    if (!string.get())
        return std::nullopt;
    return toStdString(string.get());
}

// Text for a log record of an exception the script raised; the script chooses it, so it is bounded.
std::string exceptionText(JSContextRef ctx, JSValueRef exception) {
    if (!exception)
        return "(no exception value)";
    // A second exception raised while converting the first goes into inner, and a fixed text then
    // stands in for the message.
    JSValueRef inner = nullptr;
    std::optional<std::string> text = valueToString(ctx, exception, &inner);
    if (!text)
        return "(an exception that cannot be shown as text)";
    return cutText(std::move(*text), AugmentationJavascriptJavaScriptCore::kMaxLogBytes);
}

// Puts a new Error with the message into the exception slot, which the engine throws once the
// native callback returns. With no slot the error has nowhere to go and is dropped.
void raiseScriptError(JSContextRef ctx, JSValueRef* exception, const std::string& message) {
    if (!exception)
        return;
    ScopedJSString text(message);
    JSValueRef argument = JSValueMakeString(ctx, text.get());
    *exception = JSObjectMakeError(ctx, 1, &argument, nullptr);
}

// A list of script functions for one event, run in registration order. Each function is kept from the collector
// while it is in the list.
class HandlerList {
public:
    HandlerList() = default;
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;
    ~HandlerList() { clear(); }

    // False when the list is full.
    bool add(JSContextRef ctx, JSObjectRef function) {
        if (m_entries.size() >= AugmentationJavascriptJavaScriptCore::kMaxHandlersPerEvent)
            return false;
        // Protection is counted, so a function registered twice is held twice, runs twice per
        // event, and clear gives back both holds.
        JSValueProtect(ctx, function);
        m_entries.push_back({function, ctx});
        return true;
    }
    void clear() {
        // Unprotecting goes through the stored context, so a list has to be cleared before that
        // context is released.
        for (const Entry& entry : m_entries)
            JSValueUnprotect(entry.context, entry.function);
        m_entries.clear();
    }
    size_t size() const { return m_entries.size(); }

    struct Entry {
        JSObjectRef function;
        JSContextRef context;
    };
    // Appending keeps iterators valid, so a walk survives a handler that registers another.
    std::list<Entry> m_entries;
};

} // namespace

// ---- the script host

class AugmentationJavascriptJavaScriptCore::Internal {
public:
    class AssetHolder;

    Internal(const std::string& scriptPath, AssetFactory* assetFactory, AugmentationJavascriptJavaScriptCore* owner);
    ~Internal();
    Internal(const Internal&) = delete;
    Internal& operator=(const Internal&) = delete;

    void setup(const std::string& scriptPath);
    // Raises std::runtime_error when a handler raised or overran its limit; the rest of the list is not called.
    void callHandlers(HandlerList& list);
    bool isReady();
    void update(double time);
    // Null, with a script exception set, for a name the factory does not know or past the asset limit.
    AssetHolder* getAssetHolder(const std::string& name, JSContextRef ctx, JSValueRef* exception);
    void postCallToAction(const CallToActionPtr& action);

    // Works from the moment setup stores this in the global object, which is before the script is
    // evaluated. Callbacks must come this way because the augmentation's m_internal is still null
    // while the top level runs.
    static Internal* of(JSContextRef ctx) {
        return static_cast<Internal*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
    }

    // One holder for each asset name. Asset objects in the script carry the raw holder pointer, so
    // holders stay in the map until teardown.
    std::map<std::string, std::shared_ptr<AssetHolder>> m_assetHolders;
    AssetFactory* m_assetFactory;
    // The time given to the latest update, which hrtime returns; 0 until the first one.
    double m_time = 0;
    // False until an update has run the start handlers, and again after onRewind.
    bool m_started = false;
    AugmentationJavascriptJavaScriptCore* m_owner;
    JSGlobalContextRef m_context = nullptr;
    HandlerList m_tickHandlers;
    HandlerList m_startHandlers;
    HandlerList m_pauseHandlers;
    HandlerList m_resetHandlers;
    // Kept as long as the context: it makes the Asset objects and is what holderOf checks `this`
    // against.
    JSClassRef m_assetClass = nullptr;
    // Set by the engine's watchdog when a script overran; from then on no script code runs.
    bool m_limitHit = false;

private:
    void teardown();
};

// Native side of the script's Asset objects for one name: it queues the asset's events and holds
// the handlers registered for them. Objects made with the same name share one holder, and so also
// its handlers and its limit on them.
class AugmentationJavascriptJavaScriptCore::Internal::AssetHolder : public AssetEventHandler {
public:
    AssetHolder(std::string name, AssetPtr asset, Internal* internal)
        : m_name(std::move(name)), m_asset(std::move(asset)), m_internal(internal) {
        // Registers a raw pointer, which the destructor has to withdraw before the holder goes
        // away.
        m_asset->addEventHandler(this);
    }
    ~AssetHolder() override {
        if (m_asset)
            m_asset->removeEventHandler(this);
        for (HandlerList* list : lists())
            list->clear();
    }

    // Queues the code and runs no script; the handlers run later, on the thread that calls
    // processEvents.
    void onAssetEvent(int code) override {
        vision::ScopedLock lock(m_mutex);
        m_pendingEvents.push_back(code);
    }

    // Takes the whole batch under the lock and runs the handlers after letting it go, so
    // onAssetEvent can queue meanwhile. An event raised by one of these handlers lands in the
    // emptied queue and waits for the next update. When a handler raises, the rest of the batch is
    // lost with the local vector.
    void processEvents() {
        std::vector<int> events;
        {
            vision::ScopedLock lock(m_mutex);
            events.swap(m_pendingEvents);
        }
        for (int code : events) {
            HandlerList* list = listForCode(code);
            if (list)
                m_internal->callHandlers(*list);
        }
    }

    // A script that no longer runs hears nothing; what arrives is dropped rather than kept for ever.
    void discardEvents() {
        vision::ScopedLock lock(m_mutex);
        m_pendingEvents.clear();
    }

    // Nothing changes on screen here: the asset's name, link id and camera choice go out as an
    // action for whoever receives the augmentation's events.
    void requestFullscreen(bool keepCamera) {
        m_internal->postCallToAction(
            std::make_shared<CTA::ActionFullscreenAsset>(m_name, m_asset->getLinkId(), keepCamera));
    }

    // False when the event's list is full; an unknown event name is ignored.
    bool addHandler(const std::string& event, JSObjectRef function) {
        static const char* const names[] = {"load", "end", "pinch", "rotate", "tap", "dbltap", "swipe", "touch"};
        // Matched to names by position, so the two arrays must keep the same order: "pinch" at
        // index 2 picks the third target, m_pinchHandlers.
        HandlerList* const targets[] = {&m_loadHandlers, &m_endHandlers,    &m_pinchHandlers, &m_rotateHandlers,
                                        &m_tapHandlers,  &m_dbltapHandlers, &m_swipeHandlers, &m_touchHandlers};
        // The bound is the length of both arrays, so a name added to them needs it raised too.
        for (size_t i = 0; i < 8; ++i)
            if (event == names[i])
                return targets[i]->add(m_internal->m_context, function);
        return true;
    }

    std::string m_name;
    vision::Mutex m_mutex;
    // Guarded by m_mutex. The handler lists are used without it, so registering and running
    // handlers must stay on one thread.
    std::vector<int> m_pendingEvents;
    AssetPtr m_asset;
    HandlerList m_loadHandlers;
    HandlerList m_endHandlers;
    HandlerList m_tapHandlers;
    HandlerList m_dbltapHandlers;
    HandlerList m_swipeHandlers;
    HandlerList m_pinchHandlers;
    HandlerList m_rotateHandlers;
    HandlerList m_touchHandlers;
    Internal* m_internal;

private:
    std::vector<HandlerList*> lists() {
        return {&m_loadHandlers,  &m_endHandlers,   &m_tapHandlers,    &m_dbltapHandlers,
                &m_swipeHandlers, &m_pinchHandlers, &m_rotateHandlers, &m_touchHandlers};
    }
    // Each code here has its name in addHandler; a new event needs an entry in both places, or its
    // handlers cannot be registered or are not called.
    HandlerList* listForCode(int code) {
        switch (code) {
        case AssetEventLoad:
            return &m_loadHandlers;
        case AssetEventEnd:
            return &m_endHandlers;
        case AssetEventTap:
            return &m_tapHandlers;
        case AssetEventDoubleTap:
            return &m_dbltapHandlers;
        case AssetEventPinch:
            return &m_pinchHandlers;
        case AssetEventRotate:
            return &m_rotateHandlers;
        case AssetEventSwipe:
            return &m_swipeHandlers;
        case AssetEventTouch:
            return &m_touchHandlers;
        default:
            return nullptr;
        }
    }
};

namespace {

using Internal = AugmentationJavascriptJavaScriptCore::Internal;
using AssetHolder = Internal::AssetHolder;

// Native code below the script must never let a C++ exception pass through the engine's frames: it becomes a
// script exception instead.
template <class Body> auto guarded(JSContextRef ctx, JSValueRef* exception, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        raiseScriptError(ctx, exception, error.what());
    } catch (...) {
        raiseScriptError(ctx, exception, kProblemMessage);
    }
    // After an error the engine gets the empty result of the body's type, a null reference or
    // false, and finds the reason in the exception slot.
    return decltype(body())();
}

// The engine asks this once a call has used up its time, and true ends the script. The flag is
// what later tells an overrun from an ordinary exception, since both come back as a null result.
bool shouldTerminate(JSContextRef, void* context) {
    static_cast<Internal*>(context)->m_limitHit = true;
    return true;
}

// ---- the global functions

JSValueRef logCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                       JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        if (argc == 0)
            return JSValueMakeUndefined(ctx);
        // An empty result means that the conversion has already set the exception, so returning
        // null hands that one on to the script.
        std::optional<std::string> text = valueToString(ctx, argv[0], exception);
        if (!text)
            return nullptr;
        augmentationsLogger.log(cutText(std::move(*text), AugmentationJavascriptJavaScriptCore::kMaxLogBytes),
                                LOG_DEBUG, 0);
        return JSValueMakeUndefined(ctx);
    });
}

JSValueRef loadUrlCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                           JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        if (argc == 0)
            return JSValueMakeUndefined(ctx);
        std::optional<std::string> url = valueToString(ctx, argv[0], exception);
        if (!url)
            return nullptr;
        // A refused URL is logged, cut to 128 bytes, and otherwise ignored: the script gets
        // undefined, the same as after an accepted one.
        if (!isPermittedActionUrl(*url)) {
            augmentationsLogger.log("Script asked to open a URL of a scheme that is not allowed: " +
                                        cutText(*url, 128),
                                    LOG_WARNING, 0);
            return JSValueMakeUndefined(ctx);
        }
        Internal::of(ctx)->postCallToAction(std::make_shared<CTA::ActionLoadURL>(std::move(*url)));
        return JSValueMakeUndefined(ctx);
    });
}

// Gives the time of the current update rather than a running clock, so handlers of one update read
// the same value however long they take.
JSValueRef hrtimeCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    return JSValueMakeNumber(ctx, Internal::of(ctx)->m_time);
}

JSValueRef onCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        if (argc < 2 || !JSValueIsObject(ctx, argv[1]))
            return JSValueMakeUndefined(ctx);
        JSObjectRef function = JSValueToObject(ctx, argv[1], exception);
        // An object that is not a function is ignored; a null function means that the conversion
        // raised, and returning null passes that on.
        if (!function || !JSObjectIsFunction(ctx, function))
            return function ? JSValueMakeUndefined(ctx) : nullptr;
        std::optional<std::string> event = valueToString(ctx, argv[0], exception);
        if (!event)
            return nullptr;
        Internal* internal = Internal::of(ctx);
        HandlerList* list = nullptr;
        // An unknown event name leaves list null, and the registration is then ignored without an
        // error.
        if (*event == "tick")
            list = &internal->m_tickHandlers;
        else if (*event == "start")
            list = &internal->m_startHandlers;
        else if (*event == "reset")
            list = &internal->m_resetHandlers;
        else if (*event == "pause")
            list = &internal->m_pauseHandlers;
        // Registers with the global context that Internal owns, because clear needs a context long
        // after this call and its ctx are over.
        if (list && !list->add(internal->m_context, function)) {
            raiseScriptError(ctx, exception, "Too many handlers for one event");
            return nullptr;
        }
        return JSValueMakeUndefined(ctx);
    });
}

JSValueRef endFullscreenCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                                 JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        Internal* internal = Internal::of(ctx);
        // The request names the augmentation by id rather than an asset, so the script needs no
        // Asset object to leave fullscreen.
        internal->postCallToAction(std::make_shared<CTA::ActionFullscreenCancel>(internal->m_owner->getId()));
        return JSValueMakeUndefined(ctx);
    });
}

// ---- the "Asset" class

// The holder of an Asset object; null, with a script exception set, for any other `this`.
AssetHolder* holderOf(JSContextRef ctx, JSValueRef object, JSValueRef* exception) {
    // The class check has to come before the private pointer is read: a script can call an Asset
    // function on another object, as in a.load.call({}), which carries no AssetHolder.
    Internal* internal = Internal::of(ctx);
    if (!object || !JSValueIsObjectOfClass(ctx, object, internal->m_assetClass)) {
        raiseScriptError(ctx, exception, "Asset operation on an object that is not an Asset");
        return nullptr;
    }
    return static_cast<AssetHolder*>(JSObjectGetPrivate(const_cast<JSObjectRef>(object)));
}

// The engine takes plain function pointers with no room for extra data, so the asset operation is
// a template argument and each instance is a callback of its own.
template <void (Asset::*Operation)()>
JSValueRef assetOperationCallback(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[],
                                  JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        AssetHolder* holder = holderOf(ctx, thisObject, exception);
        if (!holder)
            return nullptr;
        (holder->m_asset.get()->*Operation)();
        return JSValueMakeUndefined(ctx);
    });
}

JSValueRef onAssetCallback(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc,
                           const JSValueRef argv[], JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        AssetHolder* holder = holderOf(ctx, thisObject, exception);
        if (!holder)
            return nullptr;
        if (argc < 2 || !JSValueIsObject(ctx, argv[1]))
            return JSValueMakeUndefined(ctx);
        JSObjectRef function = JSValueToObject(ctx, argv[1], exception);
        if (!function || !JSObjectIsFunction(ctx, function))
            return function ? JSValueMakeUndefined(ctx) : nullptr;
        std::optional<std::string> event = valueToString(ctx, argv[0], exception);
        if (!event)
            return nullptr;
        if (!holder->addHandler(*event, function)) {
            raiseScriptError(ctx, exception, "Too many handlers for one event");
            return nullptr;
        }
        return JSValueMakeUndefined(ctx);
    });
}

JSValueRef fullscreenAssetCallback(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        AssetHolder* holder = holderOf(ctx, thisObject, exception);
        if (!holder)
            return nullptr;
        // A call without an argument counts as false.
        holder->requestFullscreen(argc > 0 && JSValueToBoolean(ctx, argv[0]));
        return JSValueMakeUndefined(ctx);
    });
}

JSValueRef getAnchorsAssetCallback(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        AssetHolder* holder = holderOf(ctx, object, exception);
        if (!holder)
            return nullptr;
        // Fresh objects are built on every read, so changing them in the script does not move the
        // asset; the script has to assign an array back to anchors.
        const std::vector<Vector3d>& points = holder->m_asset->getAnchorPoints();
        std::vector<JSValueRef> elements;
        ScopedJSString x("x"), y("y"), z("z");
        for (const Vector3d& point : points) {
            JSObjectRef element = JSObjectMake(ctx, nullptr, nullptr);
            JSObjectSetProperty(ctx, element, x.get(), JSValueMakeNumber(ctx, point[0]), kJSPropertyAttributeNone,
                                nullptr);
            JSObjectSetProperty(ctx, element, y.get(), JSValueMakeNumber(ctx, point[1]), kJSPropertyAttributeNone,
                                nullptr);
            JSObjectSetProperty(ctx, element, z.get(), JSValueMakeNumber(ctx, point[2]), kJSPropertyAttributeNone,
                                nullptr);
            elements.push_back(element);
        }
        return JSObjectMakeArray(ctx, elements.size(), elements.data(), exception);
    });
}

// Checks the whole value before touching the asset: setAnchorPoints runs once with three complete
// points or not at all. Reading length, elements and coordinates can run script getters, which is
// why the exception slot is looked at after each of these reads.
bool setAnchorsAssetCallback(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value,
                             JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> bool {
        AssetHolder* holder = holderOf(ctx, object, exception);
        if (!holder || !JSValueIsObject(ctx, value))
            return false;
        JSObjectRef points = JSValueToObject(ctx, value, exception);
        if (!points)
            return false;
        ScopedJSString lengthName("length");
        JSValueRef lengthValue = JSObjectGetProperty(ctx, points, lengthName.get(), exception);
        if (!lengthValue || (exception && *exception))
            return false;
        const double length = JSValueToNumber(ctx, lengthValue, exception);
        // A missing length is undefined and converts to NaN, which differs from 3, so a plain
        // object without one is refused here too.
        if ((exception && *exception) || length != 3)
            return false;
        ScopedJSString names[3] = {ScopedJSString("x"), ScopedJSString("y"), ScopedJSString("z")};
        std::vector<Vector3d> anchors;
        for (unsigned index = 0; index < 3; ++index) {
            JSValueRef element = JSObjectGetPropertyAtIndex(ctx, points, index, exception);
            if (!element || (exception && *exception) || !JSValueIsObject(ctx, element))
                return false;
            JSObjectRef point = JSValueToObject(ctx, element, exception);
            if (!point)
                return false;
            double coordinates[3];
            for (int k = 0; k < 3; ++k) {
                JSValueRef coordinate = JSObjectGetProperty(ctx, point, names[k].get(), exception);
                if (!coordinate || (exception && *exception))
                    return false;
                // Converts instead of demanding a number: the text "2.5" counts as 2.5, while
                // "abc" gives NaN and fails the check below.
                coordinates[k] = JSValueToNumber(ctx, coordinate, exception);
                if (exception && *exception)
                    return false;
                // A point off to infinity (or a missing coordinate) would poison the asset's geometry.
                if (!std::isfinite(coordinates[k])) {
                    raiseScriptError(ctx, exception, "Anchor points need finite x, y and z");
                    return false;
                }
            }
            anchors.push_back(Vector3d(coordinates[0], coordinates[1], coordinates[2]));
        }
        holder->m_asset->setAnchorPoints(anchors);
        return true;
    });
}

JSValueRef getLayerAssetCallback(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSValueRef {
        AssetHolder* holder = holderOf(ctx, object, exception);
        if (!holder)
            return nullptr;
        return JSValueMakeNumber(ctx, holder->m_asset->getLayer());
    });
}

bool setLayerAssetCallback(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value,
                           JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> bool {
        AssetHolder* holder = holderOf(ctx, object, exception);
        // Unlike an anchor coordinate, a layer has to be a number already, so no conversion calls
        // back into the script.
        if (!holder || !JSValueIsNumber(ctx, value))
            return false;
        const double number = JSValueToNumber(ctx, value, exception);
        int layer = 0;
        // NaN goes first because it fails both comparisons below and would reach the cast, which
        // is undefined behaviour for a value that does not fit an int. 1e10 gives 2147483647, and
        // -3.9 gives -3.
        if (std::isnan(number))
            layer = 0;
        else if (number >= static_cast<double>(std::numeric_limits<int>::max()))
            layer = std::numeric_limits<int>::max();
        else if (number <= static_cast<double>(std::numeric_limits<int>::min()))
            layer = std::numeric_limits<int>::min();
        else
            layer = static_cast<int>(number); // truncates toward zero
        holder->m_asset->setLayer(layer);
        return true;
    });
}

JSObjectRef constructAssetCallback(JSContextRef ctx, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef* exception) {
    return guarded(ctx, exception, [&]() -> JSObjectRef {
        if (argc == 0) {
            raiseScriptError(ctx, exception, "new Asset needs an asset name");
            return nullptr;
        }
        std::optional<std::string> name = valueToString(ctx, argv[0], exception);
        if (!name)
            return nullptr;
        Internal* internal = Internal::of(ctx);
        AssetHolder* holder = internal->getAssetHolder(*name, ctx, exception);
        if (!holder)
            return nullptr;
        // The object borrows the holder without owning it. The class has no finalizer, so when an
        // Asset object is collected its holder and handlers stay in place.
        JSObjectRef object = JSObjectMake(ctx, internal->m_assetClass, holder);
        ScopedJSString nameProperty("name");
        // Stores the argument as it was given, not the converted text: new Asset(5) has the number
        // 5 here while its holder is filed under "5".
        JSObjectSetProperty(ctx, object, nameProperty.get(), argv[0], kJSPropertyAttributeReadOnly, exception);
        return object;
    });
}

} // namespace

AugmentationJavascriptJavaScriptCore::Internal::Internal(const std::string& scriptPath, AssetFactory* assetFactory,
                                                         AugmentationJavascriptJavaScriptCore* owner)
    : m_assetFactory(assetFactory), m_owner(owner) {
    // A destructor does not run for an object whose constructor threw, so a half-finished setup
    // has to be undone here.
    try {
        setup(scriptPath);
    } catch (...) {
        teardown();
        throw;
    }
}

AugmentationJavascriptJavaScriptCore::Internal::~Internal() { teardown(); }

// The order matters: lists and holders unprotect their functions through m_context, so they go
// before it is released. No script runs between clearing the holders and the release, so the
// holder pointers inside Asset objects are not followed. The null checks let this undo a setup
// that stopped partway.
void AugmentationJavascriptJavaScriptCore::Internal::teardown() {
    m_startHandlers.clear();
    m_resetHandlers.clear();
    m_tickHandlers.clear();
    m_pauseHandlers.clear();
    m_assetHolders.clear();
    if (m_context) {
        JSGlobalContextRelease(m_context);
        m_context = nullptr;
    }
    if (m_assetClass) {
        JSClassRelease(m_assetClass);
        m_assetClass = nullptr;
    }
}

namespace {

// The whole script file. Content decides what is there, so anything but a regular file of bounded size is refused;
// opening does not wait on a pipe.
std::string readScript(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        augmentationsLogger.getStream(LOG_WARNING, 0) << "Missing script file " << path << std::endl;
        throw std::runtime_error("Missing Data File for Overlay");
    }
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // Looks at the open descriptor and not at the path, so the file that is checked is the one
    // that is read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error("Script data file is not a regular file");
    // Refuses a large file before reading it; a file of exactly the limit passes.
    if (static_cast<uint64_t>(status.st_size) > AugmentationJavascriptJavaScriptCore::kMaxScriptBytes)
        throw std::runtime_error("Script data file is larger than 1 MiB");
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data came, which says nothing about the
            // file, so the read is tried again.
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Unable to read script data file");
        }
        if (got == 0)
            break;
        // The size is checked after each block, so a growing file gets at most one buffer, 65536
        // bytes, past the limit before it is refused.
        text.append(buffer, static_cast<size_t>(got));
        // The file may have grown since it was measured.
        if (text.size() > AugmentationJavascriptJavaScriptCore::kMaxScriptBytes)
            throw std::runtime_error("Script data file is larger than 1 MiB");
    }
    return text;
}

} // namespace

// The order follows from what the script may use at once: the private pointer, the asset class and
// the global names have to exist before evaluation, because the top level can already call on() or
// new Asset().
void AugmentationJavascriptJavaScriptCore::Internal::setup(const std::string& scriptPath) {
    try {
        // The entry with a null name ends the table, so new functions go before it.
        static const JSStaticFunction globalFunctions[] = {
            {"log", logCallback, kJSPropertyAttributeReadOnly},
            {"loadUrl", loadUrlCallback, kJSPropertyAttributeReadOnly},
            {"hrtime", hrtimeCallback, kJSPropertyAttributeReadOnly},
            {"on", onCallback, kJSPropertyAttributeReadOnly},
            {"endFullscreen", endFullscreenCallback, kJSPropertyAttributeReadOnly},
            {nullptr, nullptr, 0},
        };
        JSClassDefinition globalDefinition = kJSClassDefinitionEmpty;
        globalDefinition.staticFunctions = globalFunctions;
        JSClassRef globalClass = JSClassCreate(&globalDefinition);
        m_context = JSGlobalContextCreate(globalClass);
        // The context keeps its own hold on the class, so the reference from its creation can go
        // at once.
        JSClassRelease(globalClass);
        JSObjectRef global = JSContextGetGlobalObject(m_context);
        JSObjectSetPrivate(global, this);

        static const JSStaticValue assetValues[] = {
            {"anchors", getAnchorsAssetCallback, setAnchorsAssetCallback, kJSPropertyAttributeNone},
            {"layer", getLayerAssetCallback, setLayerAssetCallback, kJSPropertyAttributeNone},
            {nullptr, nullptr, nullptr, 0},
        };
        static const JSStaticFunction assetFunctions[] = {
            {"load", assetOperationCallback<&Asset::load>, kJSPropertyAttributeReadOnly},
            {"unload", assetOperationCallback<&Asset::unload>, kJSPropertyAttributeReadOnly},
            {"start", assetOperationCallback<&Asset::start>, kJSPropertyAttributeReadOnly},
            {"stop", assetOperationCallback<&Asset::stop>, kJSPropertyAttributeReadOnly},
            {"pause", assetOperationCallback<&Asset::pause>, kJSPropertyAttributeReadOnly},
            {"on", onAssetCallback, kJSPropertyAttributeReadOnly},
            {"fullscreen", fullscreenAssetCallback, kJSPropertyAttributeReadOnly},
            {nullptr, nullptr, 0},
        };
        JSClassDefinition assetDefinition = kJSClassDefinitionEmpty;
        assetDefinition.className = "Asset";
        assetDefinition.staticValues = assetValues;
        assetDefinition.staticFunctions = assetFunctions;
        m_assetClass = JSClassCreate(&assetDefinition);

        ScopedJSString assetName("Asset"), spinnerName("showSpinner"), nimboName("nimbo");
        JSObjectSetProperty(m_context, global, assetName.get(),
                            JSObjectMakeConstructor(m_context, nullptr, constructAssetCallback),
                            kJSPropertyAttributeReadOnly, nullptr);
        // Can be written but not deleted: the script makes it false to report itself ready, and
        // isReady reads it back.
        JSObjectSetProperty(m_context, global, spinnerName.get(), JSValueMakeBoolean(m_context, true),
                            kJSPropertyAttributeDontDelete, nullptr);
        // nimbo is the global object under another name, so nimbo.on and on are the same function.
        JSObjectSetProperty(m_context, global, nimboName.get(), global, kJSPropertyAttributeReadOnly, nullptr);

        const std::string bytes = readScript(scriptPath);

        // Strict mode holds only when it opens the script's own text. The text is handed over with its length,
        // so a NUL byte is part of it (and a syntax error), not its end.
        std::u16string source = u"\"use strict\";";
        // No line break follows the prefix, so line numbers in script errors match the file;
        // columns on its first line are shifted by 13, the length of the directive with its quotes
        // and semicolon.
        source += utf8ToUtf16(bytes);
        ScopedJSString script(source);

        JSContextGroupRef group = JSContextGetGroup(m_context);
        // The limit belongs to the context group and not to one call, so it is set for the top
        // level here and replaced by the handlers' limit once evaluation has succeeded.
        JSContextGroupSetExecutionTimeLimit(group, kTopLevelTimeLimit * kTimeLimitScale, shouldTerminate, this);
        JSValueRef exception = nullptr;
        // A null result is the sign of failure; a value the script ends with is not used.
        JSValueRef result = JSEvaluateScript(m_context, script.get(), nullptr, nullptr, 1, &exception);
        if (!result) {
            augmentationsLogger.log("JSC Exception: " + exceptionText(m_context, exception), LOG_ERROR,
                                    kCodeScriptError);
            if (m_limitHit)
                throw ScriptTimeLimitError();
            throw std::runtime_error("error compiling script for JavaScriptCore");
        }
        JSContextGroupSetExecutionTimeLimit(group, kHandlerTimeLimit * kTimeLimitScale, shouldTerminate, this);
    } catch (const std::exception& error) {
        augmentationsLogger.log(std::string(kProblemMessage) + ": " + error.what(), LOG_WARNING, 0);
        // The bare throw keeps the error's type. Throwing error itself would slice it to
        // std::exception, and getInternal would no longer recognise a ScriptTimeLimitError.
        throw;
    } catch (...) {
        augmentationsLogger.log(kProblemMessage, LOG_WARNING, 0);
        throw;
    }
}

// Logs the first handler that fails and throws to the caller. After an overrun the Internal stays
// in place with m_limitHit set, so the next call returns at once instead of throwing again.
void AugmentationJavascriptJavaScriptCore::Internal::callHandlers(HandlerList& list) {
    if (m_limitHit)
        return;
    // Only the handlers there when the walk begins: one that registers another must not extend this walk.
    size_t remaining = list.size();
    // With two handlers of which the first registers a third, remaining starts at 2 and the third
    // waits for the next event.
    for (auto it = list.m_entries.begin(); remaining > 0 && it != list.m_entries.end(); ++it, --remaining) {
        try {
            JSValueRef exception = nullptr;
            // The null object makes the engine use the global object as `this`, and handlers get
            // no arguments.
            JSValueRef result = JSObjectCallAsFunction(m_context, it->function, nullptr, 0, nullptr, &exception);
            if (!result) {
                augmentationsLogger.log("JSC Exception: " + exceptionText(m_context, exception), LOG_ERROR,
                                        kCodeScriptError);
                if (m_limitHit)
                    throw std::runtime_error(kTimeLimitMessage);
                throw std::runtime_error("JavaScriptCore returned an error");
            }
        } catch (...) {
            augmentationsLogger.log(kProblemMessage, LOG_WARNING, 0);
            throw;
        }
    }
}

bool AugmentationJavascriptJavaScriptCore::Internal::isReady() {
    // Until the start handlers have run, showSpinner does not count and the answer is true.
    // Afterwards the augmentation is ready once the script has made it false, 0 or another value
    // that converts to false.
    if (!m_started)
        return true;
    ScopedJSString name("showSpinner");
    JSValueRef value = JSObjectGetProperty(m_context, JSContextGetGlobalObject(m_context), name.get(), nullptr);
    return !(value && JSValueToBoolean(m_context, value));
}

void AugmentationJavascriptJavaScriptCore::Internal::update(double time) {
    // Set before the handlers run, so hrtime gives them this update's time.
    m_time = time;
    if (m_limitHit) {
        // The script overran once; the assets go on without it.
        for (auto& [name, holder] : m_assetHolders)
            holder->discardEvents();
        return;
    }
    // A handler may create an asset during this walk; inserting into a std::map leaves its
    // iterators valid.
    for (auto& [name, holder] : m_assetHolders)
        holder->processEvents();
    // The first update runs the start handlers and no tick; ticks begin with the second. m_started
    // changes after the call, so when a start handler raises, the next update runs the start list
    // again.
    if (m_started) {
        callHandlers(m_tickHandlers);
    } else {
        callHandlers(m_startHandlers);
        m_started = true;
    }
}

AugmentationJavascriptJavaScriptCore::Internal::AssetHolder*
AugmentationJavascriptJavaScriptCore::Internal::getAssetHolder(const std::string& name, JSContextRef ctx,
                                                               JSValueRef* exception) {
    // Looked up before the limit is checked, so a known name still works when the limit has been
    // reached.
    const auto found = m_assetHolders.find(name);
    if (found != m_assetHolders.end())
        return found->second.get();
    if (m_assetHolders.size() >= kMaxAssets) {
        raiseScriptError(ctx, exception, "A script may use at most 64 assets");
        return nullptr;
    }
    AssetPtr asset = m_assetFactory->getAsset(name);
    // A name the factory does not know is not stored, so it does not count towards the limit.
    if (!asset) {
        raiseScriptError(ctx, exception, "No asset named \"" + cutText(name, 128) + "\"");
        return nullptr;
    }
    auto holder = std::make_shared<AssetHolder>(name, std::move(asset), this);
    m_assetHolders[name] = holder;
    return holder.get();
}

void AugmentationJavascriptJavaScriptCore::Internal::postCallToAction(const CallToActionPtr& action) {
    m_owner->postEvent(new AugmentationEvents::AugmentationAction(m_owner->getId(), action));
}

// ---- the augmentation

AugmentationJavascriptJavaScriptCore::AugmentationJavascriptJavaScriptCore(const std::string& scriptPath,
                                                                           AssetFactory* assetFactory)
    : m_scriptPath(scriptPath), m_assetFactory(assetFactory) {
    // Construction only notes the path. The script is first read and run by getInternal, so a
    // missing file shows up there and not here.
    if (!assetFactory)
        throw std::runtime_error("Scripted nimbos need an asset manager");
}

AugmentationJavascriptJavaScriptCore::~AugmentationJavascriptJavaScriptCore() = default;

// The first call reads the file and runs the script's top level, so it can take long and can
// throw. After an ordinary failure m_internal stays empty and the next call tries again; after an
// overrun m_setupTimedOut makes further calls throw at once without running the script.
AugmentationJavascriptJavaScriptCore::Internal* AugmentationJavascriptJavaScriptCore::getInternal() {
    if (m_internal)
        return m_internal.get();
    if (m_setupTimedOut)
        throw std::runtime_error(kTimeLimitMessage);
    try {
        m_internal = std::make_unique<Internal>(m_scriptPath, m_assetFactory, this);
    } catch (const ScriptTimeLimitError&) {
        m_setupTimedOut = true;
        throw;
    }
    return m_internal.get();
}

// For paths that do not start the script: drawing and touch handling throw here unless a call such
// as isReady, initGL or onUpdate has built the Internal before.
AugmentationJavascriptJavaScriptCore::Internal* AugmentationJavascriptJavaScriptCore::requireInternal() {
    if (!m_internal)
        throw std::runtime_error("trying to use a scripted nimbo without initialisation");
    return m_internal.get();
}

bool AugmentationJavascriptJavaScriptCore::isReady() { return getInternal()->isReady(); }

void AugmentationJavascriptJavaScriptCore::onRewind() {
    Internal* internal = getInternal();
    // Cleared before the reset handlers are called, so the start handlers run at the next update
    // even if a reset handler raises. In that case the assets below are not reset.
    internal->m_started = false;
    internal->callHandlers(internal->m_resetHandlers);
    for (auto& [name, holder] : internal->m_assetHolders)
        holder->m_asset->reset();
}

void AugmentationJavascriptJavaScriptCore::onUpdate(double time) {
    Internal* internal = getInternal();
    // The assets go first, so events they raise during this step are delivered to the script by
    // the update that follows.
    for (auto& [name, holder] : internal->m_assetHolders)
        holder->m_asset->update(time);
    internal->update(time);
}

void AugmentationJavascriptJavaScriptCore::initGL() {
    Internal* internal = getInternal();
    for (auto& [name, holder] : internal->m_assetHolders)
        holder->m_asset->initGL();
}

void AugmentationJavascriptJavaScriptCore::releaseGL() {
    Internal* internal = getInternal();
    for (auto& [name, holder] : internal->m_assetHolders)
        holder->m_asset->releaseGL();
}

// Gives the active assets from the highest layer to the lowest. Each is placed before the first
// one of a lower layer, so equal layers keep the map's name order: a and c on layer 0 and b on
// layer 2 give b, a, c.
std::vector<AssetPtr> AugmentationJavascriptJavaScriptCore::getActiveAssets() {
    Internal* internal = requireInternal();
    std::vector<AssetPtr> active;
    for (auto& [name, holder] : internal->m_assetHolders) {
        const AssetPtr& asset = holder->m_asset;
        if (!asset->isActive())
            continue;
        const int layer = asset->getLayer();
        const auto place = std::find_if(active.begin(), active.end(),
                                        [layer](const AssetPtr& other) { return other->getLayer() < layer; });
        active.insert(place, asset);
    }
    return active;
}

// Draws in list order, so the lowest layer comes last; chooseTouchedAsset relies on the same
// order, read backwards.
void AugmentationJavascriptJavaScriptCore::drawAssets(const SE3d& pose, const Matrix4d& projection, int viewNumber) {
    for (const AssetPtr& asset : getActiveAssets())
        asset->draw(pose, projection, viewNumber);
}

void AugmentationJavascriptJavaScriptCore::onDraw(const SE3d& pose, const Matrix4d& projection, double) {
    drawAssets(pose, projection, 0);
}

void AugmentationJavascriptJavaScriptCore::onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double) {
    // View number -1 tells the offscreen pass apart from the one in onDraw, which passes 0.
    drawAssets(pose, projection, -1);
}

// Walks the list backwards, lowest layer first, and takes the nearest hit of the first layer that
// has one. With hits at 5 and 3 on layer 0 and at 1 on layer 1, the answer is the one at 3. At
// equal distance the asset met first, which is the one drawn later, keeps its place.
AssetPtr AugmentationJavascriptJavaScriptCore::chooseTouchedAsset(const TouchEventBase& touch, double* distance) {
    const std::vector<AssetPtr> active = getActiveAssets();
    AssetPtr best;
    double bestDistance = 0;
    int bestLayer = 0;
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
        const int layer = (*it)->getLayer();
        // Layers do not decrease along this walk, so once there is a hit, nothing from here on can
        // replace it.
        if (best && layer > bestLayer)
            break;
        double d = 0;
        if ((*it)->intersect(touch, &d) && (!best || d < bestDistance)) {
            best = *it;
            bestDistance = d;
            bestLayer = layer;
        }
    }
    // Without a hit the caller's distance is left as it was.
    if (best && distance)
        *distance = bestDistance;
    return best;
}

bool AugmentationJavascriptJavaScriptCore::intersect(const TouchEventBase& touch, double* distance) {
    return chooseTouchedAsset(touch, distance) != nullptr;
}

void AugmentationJavascriptJavaScriptCore::onTouch(const TouchEventBase& touch, double distance) {
    double ignored = 0;
    // Chooses again, since intersect keeps no record of its pick, and passes on the caller's
    // distance rather than the one just measured.
    if (AssetPtr asset = chooseTouchedAsset(touch, &ignored))
        asset->touch(touch, distance);
}

} // namespace orvanta::augmentations
