#pragma once

// Playback of the streamed augmentations, kept apart from the augmentation classes so that it runs and is tested
// on its own: frames taken over from the decode thread, the playback clock that picks the frame shown, looping,
// readiness, and the sound queued on an AudioPlayer. The video and audio augmentations drive these from their
// updates and turn MediaDataError into their augmentation errors.

#include "core/augmentations/media/animationvideoloader.h"
#include "core/augmentations/media/audioplayer.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::augmentations {

// Data that cannot be played: "Decode error.", "Video file has 0 frames".
class MediaDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VideoPlayback : public StreamingImpl {
public:
    static constexpr size_t kMaxHeldFrames = 120;
    static constexpr size_t kStartFrames = 60;
    static constexpr size_t kContinueFrames = 30;

    // onEnd runs once each time a video that does not loop reaches its end. Throws what the loader throws and
    // std::runtime_error "Stream has no video content".
    VideoPlayback(const std::shared_ptr<AugmentationAudioFactory>& audioFactory, const std::string& url,
                  const std::string& alphaUrl, bool loops, std::function<void()> onEnd);
    ~VideoPlayback() override;
    VideoPlayback(const VideoPlayback&) = delete;
    VideoPlayback& operator=(const VideoPlayback&) = delete;

    void onFramesDecoded(FrameList& videoFrames, FrameList& alphaFrames, FrameList& audioFrames) override;
    std::string getStreamUrl() override { return m_url; }
    std::string getAlphaStreamUrl() override { return m_alphaUrl == m_url ? std::string() : m_alphaUrl; }

    bool isReady();
    // Moves the playback clock to now (seconds) and picks the frame shown.
    void update(double now);
    void play() { m_paused = false; }
    void pause() { m_paused = true; }
    // Back to the start: a new decode thread unless the clip loops from memory.
    void rewind();
    bool hasFinished() const { return m_finished; }
    bool hasAlpha() const { return !m_alphaUrl.empty(); }

    // The frame shown (null before the first frame arrived) and its alpha picture (null without alpha).
    const ffmpeg::VideoFrame* shownFrame() const;
    const ffmpeg::VideoFrame* shownAlpha() const;
    // Playback position of the clock at now, in the media's seconds.
    double position(double now) const;
    AudioPlayer* audioPlayer() const { return m_audioPlayer.get(); }

    bool m_ready = false;
    bool m_paused = false;
    std::vector<std::shared_ptr<ffmpeg::VideoFrame>> m_videoFrames;
    size_t m_frameIndex = 0;
    bool m_loops;
    bool m_loopFromMemory = false;
    bool m_finished = false;
    bool m_frameChanged = true;
    std::vector<std::shared_ptr<ffmpeg::VideoFrame>> m_alphaFrames;
    std::vector<std::shared_ptr<ffmpeg::AudioFrame>> m_audioFrames;
    std::shared_ptr<AnimationVideoLoader> m_loader;
    std::unique_ptr<AudioPlayer> m_audioPlayer;
    int m_framesPerSecond = 1;
    double m_lastAudioTime = 0.0;
    int m_audioLoops = 0;
    double m_startTime = -1.0;
    double m_playbackOffset = 0.0;
    double m_firstFrameTime = -1.0;
    std::string m_url;
    std::string m_alphaUrl;

private:
    void feedAudioPlayer();
    void checkAndDeliver();
    bool loaderRunning();
    bool hasEnoughBuffered(size_t frames);
    size_t availableFrames() const;
    void startLoader();
    void stopLoader();
    void clearFrames();

    std::shared_ptr<AugmentationAudioFactory> m_audioFactory;
    std::function<void()> m_onEnd;
    double m_previousAudioTime = -1.0;
};

class AudioPlayback : public StreamingImpl {
public:
    // onEnd runs once each time a sound that does not loop has played to its end. Throws what the loader throws
    // and std::runtime_error "Stream has no audio content", "failed to allocate audio player" or "Stream has
    // video content"; no decode thread keeps running after a failed construction.
    AudioPlayback(const std::shared_ptr<AugmentationAudioFactory>& audioFactory, const std::string& url, bool loops,
                  std::function<void()> onEnd);
    ~AudioPlayback() override;
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    void onFramesDecoded(FrameList& videoFrames, FrameList& alphaFrames, FrameList& audioFrames) override;
    std::string getStreamUrl() override { return m_url; }
    std::string getAlphaStreamUrl() override { return std::string(); }

    bool isReady();
    void update();
    void play() { m_paused = false; }
    void pause() { m_paused = true; }
    void rewind();
    bool hasFinished() const { return m_finished; }
    AudioPlayer* audioPlayer() const { return m_audioPlayer.get(); }

    bool m_ready = false;
    bool m_paused = false;
    bool m_loops;
    bool m_playing = false;
    bool m_finished = false;
    std::vector<std::shared_ptr<ffmpeg::AudioFrame>> m_audioFrames;
    std::shared_ptr<AnimationVideoLoader> m_loader;
    std::unique_ptr<AudioPlayer> m_audioPlayer;
    double m_lastAudioTime = 0.0;
    int m_audioLoops = 0;
    std::string m_url;

private:
    void feedPlayer();
    void checkAndDeliver();
    bool loaderRunning();

    std::function<void()> m_onEnd;
    double m_previousAudioTime = -1.0;
};

} // namespace orvanta::augmentations
