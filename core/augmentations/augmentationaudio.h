#pragma once

// A sound-only overlay: decoded on its own thread, queued on an AudioPlayer, played once enough is buffered,
// paused while the buffer runs low, looped or ended (firing its OnEnd calls to action). It draws nothing.

#include "core/augmentations/augmentation.h"
#include "core/augmentations/media/mediaplayback.h"

#include <memory>
#include <string>

namespace orvanta::augmentations {

class AugmentationAudio : public Augmentation {
public:
    // Opens the source and starts decoding. Throws what the loader throws and std::runtime_error "Stream has no
    // audio content", "failed to allocate audio player" or "Stream has video content".
    AugmentationAudio(const std::shared_ptr<AugmentationAudioFactory>& factory, const std::string& url, bool loops);
    ~AugmentationAudio() override;

    // Throws augmentation_data_error "Decode error." when the decode thread failed.
    bool isReady() override;
    bool hasFinished() override { return m_playback.hasFinished(); }

    const AudioPlayback& playback() const { return m_playback; }

protected:
    void onPlay() override { m_playback.play(); }
    void onRewind() override;
    void onPause() override { m_playback.pause(); }
    void onUpdate(double time) override;

private:
    AudioPlayback m_playback;
};

} // namespace orvanta::augmentations
