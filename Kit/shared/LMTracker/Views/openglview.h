#pragma once

// A view that shows one numbered GL view of the Tracker. The engine draws it into a frame buffer of the view's
// pixel size on the tracker's GL thread; the frame is read back and shown as the view's contents (rows turned
// upright), which the toolkit draws like any other picture, headless or in a window.
//
// Lock order: the process-wide GL lock (LMTrackingView) before a view's own lock; the view's lock before the GL
// thread's. GL objects are made, used and deleted on the GL thread only; a layout on the main thread only marks
// the frame buffer stale, the next draw there replaces it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/view.h"

class Tracker;

class OpenGLView : public platform::ui::View {
public:
    explicit OpenGLView(platform::ui::Rect frame = {});
    ~OpenGLView() override;

    // Not owned: its owner keeps it alive while it is set. A change deletes the frame buffer (it belongs to the
    // previous tracker's context); a tracker set makes one at once.
    void setTracker(Tracker* tracker);
    Tracker* tracker() const;
    std::mutex& lock() { return m_lock; }

    // Draws GL view n (graphics thread, under the GL lock); whether the engine drew anything. Nothing without a
    // tracker or a GL context, or while the application is in the background.
    bool drawWithViewNumber(unsigned n);
    // The whole scene (camera picture and the augmentations of every GL view), upright, in the view's size; null
    // under the same conditions as drawing.
    std::shared_ptr<platform::ui::Image> getNextFrame();

    // Frame-buffer management; GL thread (each runs there and waits when called elsewhere).
    void createFrameBuffer();
    void deleteFrameBuffer();
    void setFrameBuffer();
    // Reads the frame drawn back and hands it to the main thread as the view's contents; false without a context.
    bool presentFrameBuffer();

    void layoutSubviews() override;

    int frameBufferWidth() const { return m_frameBufferWidth; }
    int frameBufferHeight() const { return m_frameBufferHeight; }
    // The frame last presented (any thread), before it reached the view's contents on the main thread.
    std::shared_ptr<platform::ui::Image> presentedFrame() const;

private:
    bool canDraw() const;
    // The pixels of the frame buffer, bottom row first (GL thread).
    void readBack(std::vector<std::uint8_t>& rgba) const;
    // An empty frame buffer, whose size the engine draws for (GL thread, frame buffer bound).
    void clearForDrawing(Tracker& tracker);
    template <class Work> void onGL(Work&& work);

    std::atomic<Tracker*> m_tracker{nullptr};
    std::mutex m_lock;
    // GL thread only, under m_lock.
    unsigned m_defaultFrameBuffer = 0;
    unsigned m_colorRenderBuffer = 0;
    unsigned m_depthRenderbuffer = 0;
    int m_frameBufferWidth = 0;
    int m_frameBufferHeight = 0;
    std::vector<std::uint8_t> m_pixels;
    // Set on the main thread by layout (under m_lock): the size the next frame buffer gets, and that the current
    // one is stale.
    int m_wantedWidth = 0;
    int m_wantedHeight = 0;
    bool m_stale = false;
    mutable std::mutex m_presentedMutex;
    std::shared_ptr<platform::ui::Image> m_presented;
};
