#pragma once
// The splash's media player: one video item at a time through the media decoder, its clock platform::Clock, its
// end reported once as "played to end" (the player then pauses on the last frame), and a view that shows the
// picture aspect-filled. Main thread only; decoding runs on the decoder's own thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace orvanta::augmentations {
class VideoPlayback;
}
namespace platform {
class Timer;
}

class LMSplashPlayer : public std::enable_shared_from_this<LMSplashPlayer> {
public:
    // How often the player looks at its clock while playing.
    static constexpr double kTickInterval = 1.0 / 60;

    // A player on the video file at path (not started); a file that cannot be played ends at once when played.
    explicit LMSplashPlayer(const std::string& path);
    ~LMSplashPlayer();
    LMSplashPlayer(const LMSplashPlayer&) = delete;
    LMSplashPlayer& operator=(const LMSplashPlayer&) = delete;

    void play();
    void pause();
    bool isPlaying() const { return m_playing; }
    // Plays path in place of the current item (keeping the play or pause state).
    void replaceCurrentItem(const std::string& path);
    const std::string& currentItem() const { return m_path; }
    // Runs once per item when it has played to its end; the observer of that item (the root) replaces it.
    void setPlayedToEndHandler(std::function<void()> handler) { m_onPlayedToEnd = std::move(handler); }
    // Whether the current item has decoded enough to start (or has failed, which ends it).
    bool isReady();
    // Runs when the picture shown changed (the view redraws).
    void setFrameChangedHandler(std::function<void()> handler) { m_onFrame = std::move(handler); }
    // The picture shown now (null before the first frame).
    std::shared_ptr<platform::ui::Image> currentImage() const { return m_image; }
    // Looks at the clock once (the timer's tick).
    void tick();

private:
    void open();
    void finishItem();
    void updateImage();

    std::string m_path;
    std::unique_ptr<orvanta::augmentations::VideoPlayback> m_playback;
    bool m_playing = false;
    bool m_ended = false;
    std::function<void()> m_onPlayedToEnd;
    std::function<void()> m_onFrame;
    std::shared_ptr<platform::Timer> m_timer;
    std::shared_ptr<platform::ui::Image> m_image;
    const void* m_shownFrame = nullptr;
};

// Shows a player's picture over its bounds, aspect-filled (a player layer that fills the view).
class LMSplashPlayerView : public platform::ui::View {
public:
    LMSplashPlayerView(platform::ui::Rect frame, std::shared_ptr<LMSplashPlayer> player);
    ~LMSplashPlayerView() override;
    const std::shared_ptr<LMSplashPlayer>& player() const { return m_player; }
    void drawRect(platform::ui::GraphicsContext& context, const platform::ui::Rect& rect) override;

private:
    std::shared_ptr<LMSplashPlayer> m_player;
};
