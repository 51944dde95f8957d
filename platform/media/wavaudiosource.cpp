/*
 * Plays a sound file in an endless loop as a capture source. open checks the file and sets the
 * clock to zero; each read takes the next block, waits on the pacer until that block is due and
 * stamps it. The running frame count ties the two together, as it gives both the due time and the
 * presentation time.
 */
#include "platform/media/wavaudiosource.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/audio/audiofile.h"

namespace platform::media {

WavAudioSource::WavAudioSource(std::string path, Options options)
    : m_path(std::move(path)), m_options(options), m_pacer(options.paced) {}

WavAudioSource::~WavAudioSource() { close(); }

bool WavAudioSource::open(Error* error) {
    close();
    auto failure = [&](long code, const std::string& why) {
        return fail(error, Error{kCaptureErrorDomain, code, {{"description", m_path + ": " + why}, {"path", m_path}}});
    };
    struct stat st {};
    // Asked first so that a missing file gets its own error instead of "not a sound file".
    if (::stat(m_path.c_str(), &st) != 0)
        return failure(kCaptureErrorNoSuchFile, errno == ENOENT ? "no such file" : std::strerror(errno));
    m_file = audio::AudioFile::open(m_path);
    if (!m_file || m_file->channels() <= 0 || m_file->sampleRate() <= 0) {
        m_file.reset();
        return failure(kCaptureErrorNotAudio, "not a sound file");
    }
    // An empty file must be refused here, since read starts over at the end and would find nothing
    // there either.
    if (m_file->frames() == 0) {
        m_file.reset();
        return failure(kCaptureErrorNoFrames, "holds no sound");
    }
    m_pacer.reset();
    m_framesRead = 0;
    return true;
}

CaptureSource::ReadResult WavAudioSource::read(SampleBuffer& sample, Error* error) {
    if (!m_file) {
        fail(error, Error{kCaptureErrorDomain, kCaptureErrorDeviceFailed, {{"description", m_path + ": not open"}}});
        return ReadResult::Failed;
    }
    const int channels = m_file->channels();
    auto& samples = sample.mutableSamples();
    samples.resize(std::size_t(kFramesPerBuffer) * channels);
    std::int64_t got = m_file->read(samples.data(), kFramesPerBuffer);
    // At the end of the file, goes back to the start and tries once more.
    if (got == 0 && m_file->seek(0))
        got = m_file->read(samples.data(), kFramesPerBuffer);
    if (got <= 0) {
        fail(error, Error{kCaptureErrorDomain, kCaptureErrorDeviceFailed, {{"description", m_path + ": cannot be read"}}});
        return ReadResult::Failed;
    }
    // The last block before the end may be short, so the size is cut to the frames really read.
    samples.resize(std::size_t(got) * channels);
    const double rate = m_file->sampleRate();
    // The count is not reset when the file starts over, so times keep rising: 72000 frames at
    // 48000 Hz give 1.5 s, even if the file lasts 1 s.
    const double time = m_framesRead / rate;
    m_framesRead += got;
    if (!m_pacer.waitUntil(time))
        return ReadResult::Stopped;
    sample.setAudioFormat(int(rate), channels);
    sample.setPresentationTime(time);
    return ReadResult::Sample;
}

void WavAudioSource::interrupt() { m_pacer.interrupt(); }

void WavAudioSource::close() { m_file.reset(); }

} // namespace platform::media
