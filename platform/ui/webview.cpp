/*
 * Hosts a WebKitGTK web view as a widget in the view tree and turns its signals into the callbacks
 * of WebView. The constructor stores the C++ object on the widget under a data key; the signal
 * handlers and the bundle scheme handler look it up there and do nothing for a view whose key is
 * cleared. A load by URL passes the scheme allowlist, then the decide-policy handler, and ends in
 * load-changed or load-failed; refusals and failures meet in reportFailure. Script answers and
 * delayed looks at the viewport arrive later from the main loop, so they hold only a weak pointer
 * to Native.
 */
#include "platform/ui/webview.h"

#include <webkit/webkit.h>

#include "platform/foundation/runloop.h"
#include "platform/foundation/urlrequest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform::ui {

namespace {

// One context and one ephemeral session for every web view of the process; the scheme handler finds the view a
// request is for through its web view.
WebKitWebContext* sharedContext();
WebKitNetworkSession* sharedSession() {
    // Made on first use and kept until the process ends. allowCertificateForHost adds its
    // exception to this same session, which is why it holds for views made before and after the
    // call.
    static WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    return session;
}

// The answer is text such as "180 90"; viewportIs relies on the space to read two numbers.
constexpr const char* kViewportScript = "window.innerWidth + ' ' + window.innerHeight";
constexpr double kViewportLookSeconds = 0.05;
// 40 waits of 0.05 s give the page about 2 seconds, plus the time the scripts take, before the
// work runs anyway.
constexpr int kViewportLooks = 40;

// Whether a page's viewport ("width height", from kViewportScript) is `size`: the view is placed on whole pixels.
bool viewportIs(const std::string& viewport, Size size) {
    std::istringstream in(viewport);
    float width = 0, height = 0;
    // Text that is not two numbers, such as an answer without a page, counts as a wrong size.
    if (!(in >> width >> height))
        return false;
    // One pixel either way is accepted: for a width of 180.4, rounded to 180, viewports of 179 to
    // 181 pass.
    return std::fabs(width - std::round(size.width)) <= 1 && std::fabs(height - std::round(size.height)) <= 1;
}

std::string schemeOf(const std::string& uri) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos)
        return {};
    std::string scheme = uri.substr(0, colon);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

const char* mimeTypeOf(const std::string& path) {
    const auto ext = std::filesystem::path(path).extension().string();
    if (ext == ".html" || ext == ".htm")
        return "text/html";
    if (ext == ".js")
        return "text/javascript";
    if (ext == ".css")
        return "text/css";
    if (ext == ".png")
        return "image/png";
    if (ext == ".jpg" || ext == ".jpeg")
        return "image/jpeg";
    if (ext == ".svg")
        return "image/svg+xml";
    // Also the mark for "unknown" that makes serveBundle look at the bytes. The comparison is
    // case-sensitive, so "A.PNG" ends here too.
    return "application/octet-stream";
}

// Answers a bundle request from the folder of the view that made it, reading the whole file into
// memory before replying. The handler is registered once for the shared context, so the folder has
// to be found through the requesting web view.
void serveBundle(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* web = webkit_uri_scheme_request_get_web_view(request);
    auto* owner = web ? static_cast<WebView*>(g_object_get_data(G_OBJECT(web), "lumora-web-view")) : nullptr;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string file = owner ? WebView::bundleFilePath(owner->bundleFolder(), path ? path : "") : std::string();
    std::ifstream in(file, std::ios::binary);
    // One answer for every reason: the view is gone, it has no folder, the path was refused by
    // bundleFilePath, or the file cannot be opened.
    if (file.empty() || !in) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not in the bundle");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // g_bytes_new copies, so the stream does not depend on the local string, which dies when this
    // function returns while WebKit may still be reading.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    // An overlay's data file is named by its id, without an extension: its type is told from its bytes.
    std::string type = mimeTypeOf(file);
    if (type == "application/octet-stream") {
        gchar* guessed = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
        gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
        if (mime)
            type = mime;
        g_free(mime);
        g_free(guessed);
    }
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
}

WebKitWebContext* sharedContext() {
    // Registration sits inside the static's initializer so that it happens exactly once, and
    // before any web view can ask for a bundle page.
    static WebKitWebContext* context = [] {
        WebKitWebContext* c = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(c, WebView::kBundleScheme, serveBundle, nullptr, nullptr);
        return c;
    }();
    return context;
}

} // namespace

// What delayed callbacks need to know about a view. The WebView keeps the one lasting shared_ptr
// and callbacks hold weak ones, so a failed lock means the view has been destroyed. Neither
// pointer owns what it points to.
struct WebView::Native {
    WebView* owner;
    WebKitWebView* web;
};

// Resolves the folder and the requested file to canonical paths, then demands that the file's path
// begin with all of the folder's components. With folder /b/pages, "/../secret.txt" resolves to
// /b/secret.txt, whose third component differs from "pages", so the result is empty. Links are
// resolved before the comparison, so a link inside the folder is judged by its target.
std::string WebView::bundleFilePath(const std::string& folder, const std::string& path) {
    if (folder.empty())
        return {};
    // The error_code overloads are used so that a bad path gives an empty result instead of an
    // exception, which must not travel through the C code that calls serveBundle.
    std::error_code error;
    const auto root = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return {};
    // Drops the leading slash: joining root with an absolute "/index.html" would replace root
    // instead of extending it.
    auto relative = std::filesystem::path(path).relative_path();
    const auto file = std::filesystem::weakly_canonical(root / relative, error);
    if (error)
        return {};
    // Inside the folder only: "..", links and absolute paths that lead out are refused.
    auto r = root.begin();
    auto f = file.begin();
    // Compared by component, not by text: /b/pages2/x starts with the characters of /b/pages but
    // is not inside it.
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f)
            return {};
    // The folder itself (from an empty path), subfolders and missing files are turned away here;
    // only a regular file is named.
    if (f == file.end() || !std::filesystem::is_regular_file(file, error))
        return {};
    return file.string();
}

// The context and the session can be given to a web view only while it is constructed, hence
// g_object_new with properties rather than setters afterwards.
WebView::WebView(Rect frame, std::string bundleFolder)
    : HostedWidgetView(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(), "network-session",
                                               sharedSession(), nullptr)),
                       frame),
      m_bundleFolder(std::move(bundleFolder)), m_native(std::make_shared<Native>()) {
    auto* web = WEBKIT_WEB_VIEW(widget());
    m_native->owner = this;
    m_native->web = web;
    // Set before the signals are connected, since each handler below starts by reading it. It is a
    // plain pointer without ownership; the destructor clears it.
    g_object_set_data(G_OBJECT(web), "lumora-web-view", this);
    // A transparent page shows what is under it.
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(web, &clear);
    WebKitSettings* settings = webkit_web_view_get_settings(web);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The unary plus turns a captureless lambda into the plain function pointer G_CALLBACK needs.
    // With no captures, the handlers reach the view only through the data key.
    g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent event, gpointer) {
                         auto* self = static_cast<WebView*>(g_object_get_data(G_OBJECT(w), "lumora-web-view"));
                         if (!self)
                             return;
                         if (event == WEBKIT_LOAD_STARTED) {
                             self->m_loaded = false;
                             // The fit is measured at zoom 1. Left at 0.5 from the last page, a
                             // view 180 wide would show a viewport of 360, which never matches the
                             // view's size and would make the ratio wrong.
                             if (self->m_scalesPageToFit)
                                 webkit_web_view_set_zoom_level(w, 1.0);
                             if (self->onLoadStarted) {
                                 const char* uri = webkit_web_view_get_uri(w);
                                 self->onLoadStarted(uri ? uri : "");
                             }
                         }
                         if (event == WEBKIT_LOAD_COMMITTED && self->onLoadCommitted) {
                             const char* uri = webkit_web_view_get_uri(w);
                             self->onLoadCommitted(uri ? uri : "");
                         }
                         if (event == WEBKIT_LOAD_FINISHED && !self->m_loaded) {
                             // A failed load also finishes; it was reported already.
                             const char* uri = webkit_web_view_get_uri(w);
                             if (uri && self->m_reported.count(uri))
                                 return;
                             // Set before onLoaded so that the callback sees isLoaded() true. It
                             // also keeps a second finish event of the same load from calling
                             // onLoaded again.
                             self->m_loaded = true;
                             // This only starts the measuring; the zoom changes later from the
                             // main loop, after onLoaded has run.
                             if (self->m_scalesPageToFit)
                                 self->fitPageToWidth();
                             if (self->onLoaded)
                                 self->onLoaded();
                         }
                     }),
                     nullptr);
    g_signal_connect(web, "load-failed",
                     G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                         auto* self = static_cast<WebView*>(g_object_get_data(G_OBJECT(w), "lumora-web-view"));
                         if (self) {
                             const std::string why = error ? error->message : "load failed";
                             // WebKit emits load-failed before the finished event of the same
                             // load, so the URL is already in m_reported when the load-changed
                             // handler checks it.
                             self->reportFailure(uri ? uri : "", why);
                             // A load stopped or replaced by the next one did not fail.
                             const bool stopped = error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
                             if (self->onLoadFailed && !stopped)
                                 self->onLoadFailed(uri ? uri : "", why);
                         }
                         return TRUE; // no error page: the view stays as it was
                     }),
                     nullptr);
    // A page whose script never returns: WebKit notices that its web process stopped answering; the process is
    // ended (it would burn a core for nothing) and the page reported.
    g_signal_connect(web, "notify::is-web-process-responsive", G_CALLBACK(+[](WebKitWebView* w, GParamSpec*, gpointer) {
                         auto* self = static_cast<WebView*>(g_object_get_data(G_OBJECT(w), "lumora-web-view"));
                         // The property also notifies when the process answers again; only the
                         // change to unresponsive goes on.
                         if (!self || webkit_web_view_get_is_web_process_responsive(w))
                             return;
                         const char* uri = webkit_web_view_get_uri(w);
                         self->m_loaded = false;
                         // Copied because the string returned by WebKit belongs to the web view,
                         // and the URL is still needed after the process has been ended.
                         const std::string url = uri ? uri : "";
                         self->reportFailure(url, kNotAnswering);
                         webkit_web_view_terminate_web_process(w);
                         if (self->onLoadFailed)
                             self->onLoadFailed(url, kNotAnswering);
                     }),
                     nullptr);
    // Returning TRUE means the decision was made here; FALSE leaves it to WebKit, which lets an
    // allowed navigation go on. Decisions about responses are not handled and take that default.
    g_signal_connect(web, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         auto* self = static_cast<WebView*>(g_object_get_data(G_OBJECT(w), "lumora-web-view"));
                         if (!self || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                       type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
                             return FALSE;
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         const std::string target = uri ? uri : "";
                         if (self->shouldStartLoad) {
                             NavigationAction asked;
                             asked.url = target;
                             asked.navigationType = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
                             asked.userGesture = webkit_navigation_action_is_user_gesture(action);
                             asked.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                             // The answer may close the view: keep the decision until it is given.
                             g_object_ref(decision);
                             const bool go = self->shouldStartLoad(asked);
                             // Looked up again because the callback may have destroyed the view,
                             // whose destructor clears the key. From here the old self must not be
                             // used; the web view w stays alive while its signal is being emitted.
                             self = static_cast<WebView*>(g_object_get_data(G_OBJECT(w), "lumora-web-view"));
                             // A refusal by the callback is the program's own choice, so it is not
                             // passed to reportFailure.
                             if (!go || !self) {
                                 webkit_policy_decision_ignore(decision);
                                 g_object_unref(decision);
                                 return TRUE;
                             }
                             g_object_unref(decision);
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !self->m_allowed.count(schemeOf(target))) {
                             webkit_policy_decision_ignore(decision);
                             self->reportFailure(target, "navigation refused");
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
}

WebView::~WebView() {
    // The widget can outlive this object if something else holds a reference. With the key
    // cleared, later signals and bundle requests find no owner instead of a dangling pointer.
    if (m_native && m_native->web)
        g_object_set_data(G_OBJECT(m_native->web), "lumora-web-view", nullptr);
}

// A scheme outside the allowlist is reported before this returns, without involving WebKit.
// m_loaded is cleared first, so isLoaded() no longer speaks for the previous page, even after a
// refusal.
void WebView::loadURL(const std::string& url) {
    m_loaded = false;
    if (!m_allowed.count(schemeOf(url))) {
        reportFailure(url, "navigation refused");
        return;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget()), url.c_str());
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    m_loaded = false;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(widget()), html.c_str(), baseURL.c_str());
}

void WebView::loadRequest(const platform::URLRequest& request) {
    const std::string url = request.URL().absoluteString();
    m_loaded = false;
    if (!m_allowed.count(schemeOf(url))) {
        reportFailure(url, "navigation refused");
        return;
    }
    WebKitURIRequest* asked = webkit_uri_request_new(url.c_str());
    // WebKit gives no header object for addresses that are not HTTP, such as bundle pages; their
    // header fields are then left out.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(asked))
        for (const auto& [field, value] : request.allHTTPHeaderFields())
            soup_message_headers_append(headers, field.c_str(), value.c_str());
    webkit_web_view_load_request(WEBKIT_WEB_VIEW(widget()), asked);
    g_object_unref(asked);
}

bool WebView::canGoBack() const { return webkit_web_view_can_go_back(WEBKIT_WEB_VIEW(widget())); }
bool WebView::canGoForward() const { return webkit_web_view_can_go_forward(WEBKIT_WEB_VIEW(widget())); }
void WebView::goBack() { webkit_web_view_go_back(WEBKIT_WEB_VIEW(widget())); }
void WebView::goForward() { webkit_web_view_go_forward(WEBKIT_WEB_VIEW(widget())); }
void WebView::stopLoading() { webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(widget())); }
bool WebView::isLoading() const { return webkit_web_view_is_loading(WEBKIT_WEB_VIEW(widget())); }

std::string WebView::currentURL() const {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget()));
    // WebKit returns null before the first load, and building a std::string from null is
    // undefined.
    return uri ? uri : "";
}

void WebView::fitPageToWidth() {
    // The page's width in CSS pixels at zoom 1 against the view's: a wider page is zoomed out to fit. Against a
    // viewport of no width yet, any page would be zoomed out to nothing.
    std::weak_ptr<Native> native = m_native;
    // Two waits follow one another, first for the layout and then for the script's answer. The
    // view may be closed during either, so each callback locks the weak pointer anew.
    whenLaidOutAtItsSize([native] {
        auto n = native.lock();
        if (!n || !n->owner)
            return;
        n->owner->evaluateJavaScript(
            "Math.max(document.documentElement.scrollWidth, document.body ? document.body.scrollWidth : 0) / "
            "Math.max(1, window.innerWidth)",
            [native](bool ok, const std::string& value) {
                auto m = native.lock();
                if (!ok || !m || !m->web)
                    return;
                const double ratio = std::strtod(value.c_str(), nullptr);
                // A page 360 wide in a viewport of 180 gives 2 and is shown at zoom 0.5. The
                // margin of one percent leaves pages that are a pixel or so too wide at full size,
                // and narrower pages are never enlarged.
                if (ratio > 1.01)
                    webkit_web_view_set_zoom_level(m->web, 1.0 / ratio);
            });
    });
}

void WebView::whenLaidOutAtItsSize(std::function<void()> then) { lookAtViewport(std::move(then), kViewportLooks); }

// Looks once and, if the size is not right yet, books the next look with one try fewer. This is a
// chain of callbacks rather than a loop because the new size can only reach the page while the
// main loop runs.
void WebView::lookAtViewport(std::function<void()> then, int triesLeft) {
    std::weak_ptr<Native> native = m_native;
    evaluateJavaScript(kViewportScript, [native, then, triesLeft](bool ok, const std::string& viewport) {
        auto n = native.lock();
        if (!n || !n->owner)
            return;
        // A script that failed counts as a wrong size and is tried again. At zero tries the
        // condition is false whatever the viewport is, so the work runs as things stand.
        if (!(ok && viewportIs(viewport, n->owner->frame().size)) && triesLeft > 0) {
            platform::RunLoop::main()->performAfterDelay(kViewportLookSeconds, [native, then, triesLeft] {
                if (auto again = native.lock(); again && again->owner)
                    again->owner->lookAtViewport(then, triesLeft - 1);
            });
            return;
        }
        // Called without a check, so whoever asks must pass a function that is not empty.
        then();
    });
}

bool WebView::allowCertificateForHost(const std::string& certificatePem, const std::string& host) {
    GError* error = nullptr;
    // The length -1 means the text ends at its zero byte. Text that is not a PEM certificate gives
    // null and the call returns false, with the session unchanged.
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(certificatePem.c_str(), -1, &error);
    if (!certificate) {
        if (error)
            g_error_free(error);
        return false;
    }
    webkit_network_session_allow_tls_certificate_for_host(sharedSession(), certificate, host.c_str());
    g_object_unref(certificate);
    return true;
}

void WebView::reportFailure(const std::string& url, const std::string& why) {
    // insert tells whether the URL is new. It is recorded even when no onFailure is set, because
    // the load-changed handler uses the set to tell a failed load from a finished one.
    if (!m_reported.insert(url).second)
        return;
    if (onFailure)
        onFailure(url, why);
}

void WebView::snapshot(std::function<void(std::shared_ptr<const Snapshot>)> done) {
    using Done = std::function<void(std::shared_ptr<const Snapshot>)>;
    // The C callback can carry only one pointer, so the function is moved to the heap; the
    // unique_ptr in the callback takes it back and frees it on every path.
    auto* box = new Done(std::move(done));
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(widget()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> callback(static_cast<Done*>(data));
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error)
                g_error_free(error);
            // Stays null when no texture came, which is how done learns that the page could not be
            // drawn.
            std::shared_ptr<Snapshot> shot;
            if (texture) {
                shot = std::make_shared<Snapshot>();
                shot->width = gdk_texture_get_width(texture);
                shot->height = gdk_texture_get_height(texture);
                // Four bytes per pixel and no padding between rows: 200 by 150 gives a stride of
                // 800 and 120000 bytes. Converted to size_t before multiplying so that a large
                // picture does not overflow int.
                const std::size_t stride = std::size_t(shot->width) * 4;
                shot->rgba.resize(stride * std::size_t(shot->height));
                // Downloads come as premultiplied B, G, R, A bytes (the cairo layout of a little-endian host).
                gdk_texture_download(texture, shot->rgba.data(), stride);
                // Swaps blue and red in place, then divides the colours by alpha. At alpha 128 a
                // stored 64 becomes (64 * 255 + 64) / 128 = 128, where adding half of alpha rounds
                // to nearest.
                for (std::size_t i = 0; i < shot->rgba.size(); i += 4) {
                    std::uint8_t* p = &shot->rgba[i];
                    const unsigned a = p[3];
                    const std::uint8_t b = p[0];
                    p[0] = p[2];
                    p[2] = b;
                    // Alpha 0 would divide by zero, and at 255 the values are already final.
                    if (a != 0 && a != 255)
                        for (int c = 0; c < 3; ++c)
                            p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
                }
                g_object_unref(texture);
            }
            if (*callback)
                (*callback)(std::move(shot));
        },
        box);
}

void WebView::terminateWebProcess() { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(widget())); }

// Starts the script and returns at once; done is called later from the main loop, and may be
// empty. The null world name means the page's own script world, so the script sees the page's
// variables.
void WebView::evaluateJavaScript(const std::string& script, std::function<void(bool, const std::string&)> done) {
    auto* box = new std::function<void(bool, const std::string&)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(widget()), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, const std::string&)>> callback(
                static_cast<std::function<void(bool, const std::string&)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Null means that the script threw or could not be run; the error's message then takes
            // the place of the value.
            if (!value) {
                const std::string why = error ? error->message : "script failed";
                if (error)
                    g_error_free(error);
                if (*callback)
                    (*callback)(false, why);
                return;
            }
            // Any result becomes text: 42 gives "42", and a script without a value gives
            // "undefined" with ok still true. The string is newly allocated, so it is copied and
            // then freed.
            char* text = jsc_value_to_string(value);
            const std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            if (*callback)
                (*callback)(true, out);
        },
        box);
}

} // namespace platform::ui
