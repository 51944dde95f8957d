/*
 * Connects a sound overlay to its AudioPlayback member, which does the playing, and fires the
 * OnEnd calls to action from the callback handed to it.
 */
#include "core/augmentations/augmentationaudio.h"

#include "core/augmentations/mediaerrors.h"

namespace orvanta::augmentations {

AugmentationAudio::AugmentationAudio(const std::shared_ptr<AugmentationAudioFactory>& factory, const std::string& url,
                                     bool loops)
    : m_playback(factory, url, loops, [this] { fireCallToActions(CTATriggerOnEnd); }) {}

AugmentationAudio::~AugmentationAudio() = default;

bool AugmentationAudio::isReady() {
    return asDataError(getId(), [&] { return m_playback.isReady(); });
}

void AugmentationAudio::onUpdate(double) {
    // Before the start the playback is not updated from here.
    if (!m_started)
        return;
    asDataError(getId(), [&] { m_playback.update(); });
}

void AugmentationAudio::onRewind() { m_playback.rewind(); }

} // namespace orvanta::augmentations
