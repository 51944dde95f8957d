/*
 * Wraps one libsndfile handle: open creates it and copies the format once, read and seek then
 * share its single file position, and the destructor closes it.
 */
#include "platform/audio/audiofile.h"

#include <sndfile.h>

namespace platform::audio {

std::unique_ptr<AudioFile> AudioFile::open(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return nullptr;
    std::unique_ptr<AudioFile> out(new AudioFile());
    out->m_file = file;
    out->m_frames = info.frames > 0 ? static_cast<int64_t>(info.frames) : 0;
    out->m_sampleRate = info.samplerate;
    out->m_channels = info.channels;
    return out;
}

AudioFile::~AudioFile() {
    if (m_file)
        sf_close(static_cast<SNDFILE*>(m_file));
}

int64_t AudioFile::read(int16_t* out, int64_t frameCount) {
    if (frameCount <= 0)
        return 0;
    const sf_count_t got = sf_readf_short(static_cast<SNDFILE*>(m_file), out, frameCount);
    // libsndfile gives 0 both at the end and on failure, so its error state tells them apart. With
    // 1000 frames, reads of 600 return 600, 400, then 0.
    if (got < 0 || (got == 0 && sf_error(static_cast<SNDFILE*>(m_file)) != SF_ERR_NO_ERROR))
        return -1;
    return static_cast<int64_t>(got);
}

bool AudioFile::seek(int64_t frame) { return sf_seek(static_cast<SNDFILE*>(m_file), frame, SEEK_SET) == frame; }

} // namespace platform::audio
