/*
 * Decodes small media files with known content through Decoder and checks which pictures and
 * sounds come out, in which order, and which sources fail to open. Each picture carries a number
 * that readStamp reads back after conversion, so a lost, repeated or reordered picture shows up as
 * a wrong stamp; sound is checked by the frequency of its tone. Most tests pull frames with
 * decodeAll, which converts each one and copies the result out before the frame is freed. The
 * source policy is shared by the whole process, so the test that narrows it puts the default back
 * once its last decoder under it is built.
 */
#include "core/augmentations/media/ffmpegdecoder.h"

#include "platform/testsupport/boundedrun.h"
#include "tools/mediafixtures/mediafixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::augmentations::ffmpeg {
namespace {

namespace fx = lumora::mediafixtures;

// The name may include a subfolder, as in "hls/low.ts".
std::string decoderFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// A copy of one frame's results that outlives the frame: the converted buffer belongs to the Frame
// and the decode frame belongs to the stream, so neither may be kept by pointer. Fields that do
// not fit the kind stay at their defaults.
struct Decoded {
    int kind = 0;
    double time = 0;
    int64_t pts = 0;
    // Number read from the picture; stays -1 for sound, so it cannot be mistaken for picture 0.
    int stamp = -1;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // converted picture
    std::vector<int16_t> samples; // converted sound
    int channels = 0, sampleRate = 0;
};

// Decodes the whole source, converting every frame; keepPixels keeps the converted pictures.
std::vector<Decoded> decodeAll(Decoder& decoder, bool keepPixels = false) {
    std::vector<Decoded> out;
    for (;;) {
        // decodeNext hands ownership to the caller, so each frame is freed at the end of its turn.
        // Null is the normal end of the loop; an exception from the decoder passes through to the
        // test.
        std::unique_ptr<Frame> frame(decoder.decodeNext());
        if (!frame)
            return out;
        Decoded d;
        d.kind = frame->m_kind;
        d.time = frame->m_time;
        d.pts = frame->m_pts;
        // The branch goes by the frame's class, not by m_kind, so colour and alpha pictures are
        // both converted and stamped here.
        if (auto* video = dynamic_cast<VideoFrame*>(frame.get())) {
            decoder.convertVideoFrame(*video);
            EXPECT_NE(video->m_data, nullptr);
            // EXPECT_NE records a failure but carries on, so this check keeps the code below from
            // reading a null buffer. The frame is then left out of the result.
            if (!video->m_data)
                continue;
            d.width = video->m_width;
            d.height = video->m_height;
            // The width also serves as the row length, which holds because convert packs the rows
            // without padding.
            d.stamp =
                fx::readStamp(static_cast<uint8_t*>(video->m_data), video->m_width, video->m_width, video->m_height);
            if (keepPixels)
                d.pixels.assign(static_cast<uint8_t*>(video->m_data),
                                static_cast<uint8_t*>(video->m_data) + video->m_dataBytes);
        } else if (auto* audio = dynamic_cast<AudioFrame*>(frame.get())) {
            decoder.convertAudioFrame(*audio);
            EXPECT_NE(audio->m_data, nullptr);
            if (!audio->m_data)
                continue;
            const auto* s = static_cast<int16_t*>(audio->m_data);
            // m_size counts bytes and a sample has two, so 4096 bytes give 2048 values, which in
            // stereo are 1024 per channel.
            d.samples.assign(s, s + audio->m_size / 2);
            d.channels = audio->m_channels;
            d.sampleRate = audio->m_sampleRate;
        }
        out.push_back(std::move(d));
    }
}

// Rising zero crossings per second of channel 0.
double toneFrequency(const std::vector<int16_t>& interleaved, int channels, int rate) {
    // Measures whole periods between the first and the last rising crossing, so the partial
    // periods at both ends do not count. Crossings at samples 109, 218 and 327 at 48000 Hz span
    // two periods: 2 * 48000 / 218 is about 440.4 Hz.
    long first = -1, last = -1, crossings = 0;
    // Starting at the second sample of channel 0 keeps i - channels in range, and the step skips
    // the other channels. channels must be at least 1 when there are samples, or the index would
    // not advance.
    for (size_t i = channels; i < interleaved.size(); i += channels)
        if (interleaved[i - channels] < 0 && interleaved[i] >= 0) {
            // Turns the index into the interleaved data into a position within one channel, so the
            // result does not depend on the channel count.
            const long at = static_cast<long>(i / channels);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    // One crossing gives no period and would make last - first zero, so silence or a very short
    // sound returns 0.
    return crossings < 2 ? 0.0 : (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// A source without bitrate variants has a single entry under key 0. Picture n must carry stamp n
// and the time n / kVideoFps, and the sound must arrive with rising times among the pictures.
TEST(DecoderTest, PlainFileGivesOneVariantAndEveryStampedFrameInOrderWithItsSound) {
    Decoder decoder(decoderFixture("rgb.mp4"), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
    ASSERT_EQ(decoder.m_variants.size(), 1u);
    EXPECT_EQ(decoder.m_variants.begin()->first, 0);
    EXPECT_EQ(decoder.m_bitrate, 0);
    ASSERT_NE(decoder.m_videoStream, nullptr);
    ASSERT_NE(decoder.m_audioStream, nullptr);
    EXPECT_EQ(decoder.m_alphaStream, nullptr);
    EXPECT_DOUBLE_EQ(decoder.videoFrameRate(), fx::kVideoFps);
    EXPECT_EQ(decoder.videoFrameCount(), fx::kVideoFps * 6);

    const std::vector<Decoded> frames = decodeAll(decoder);
    int expected = 0;
    // Far below zero, so a first sound frame with a slightly negative time still passes the rising
    // check.
    double lastAudio = -1e9;
    std::vector<int16_t> sound;
    for (const Decoded& d : frames) {
        if (d.kind == kKindColour) {
            // ASSERT rather than EXPECT: after one lost picture every later stamp would differ
            // too, and the first mismatch is the one that tells something.
            ASSERT_EQ(d.stamp, expected) << "at time " << d.time;
            EXPECT_NEAR(d.time, expected / static_cast<double>(fx::kVideoFps), 1e-6);
            EXPECT_EQ(d.width, fx::kVideoWidth);
            // Empty because decodeAll was called without keepPixels.
            EXPECT_EQ(d.pixels.size(), 0u);
            ++expected;
        } else {
            ASSERT_EQ(d.kind, kKindAudio);
            EXPECT_GT(d.time, lastAudio);
            lastAudio = d.time;
            EXPECT_EQ(d.channels, 2);
            // The frames are joined before measuring, so periods that run across a frame border
            // are counted as well.
            sound.insert(sound.end(), d.samples.begin(), d.samples.end());
        }
    }
    EXPECT_EQ(expected, fx::kVideoFps * 6);
    // The rate is fixed here and not taken from the frames. Sound that really ran at 44100 Hz
    // would measure about 9% too high and miss the 1% tolerance.
    EXPECT_NEAR(toneFrequency(sound, 2, 48000), fx::kVideoToneFrequency, fx::kVideoToneFrequency * 0.01);
}

// Sound may fall between two pairs but not inside one: the frame straight after a colour frame
// must be the alpha frame with the same stamp and timestamp. pairs doubles as the stamp expected
// next.
TEST(DecoderTest, ColourAndAlphaOfOnePictureComeOneAfterTheOther) {
    Decoder decoder(decoderFixture("combined.mp4"), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
    ASSERT_NE(decoder.m_alphaStream, nullptr);
    const std::vector<Decoded> frames = decodeAll(decoder);
    int pairs = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].kind != kKindColour)
            continue;
        // Must stay ahead of the accesses to i + 1; a colour frame at the very end fails here
        // instead of reading past the vector.
        ASSERT_LT(i + 1, frames.size());
        ASSERT_EQ(frames[i + 1].kind, kKindAlpha) << "colour frame " << frames[i].stamp;
        EXPECT_EQ(frames[i + 1].stamp, frames[i].stamp);
        EXPECT_EQ(frames[i + 1].pts, frames[i].pts);
        EXPECT_EQ(frames[i].stamp, pairs);
        ++pairs;
    }
    EXPECT_EQ(pairs, 60);
}

// With one alpha packet gone from 60 pairs, 59 alpha frames must still come out. The bounds let
// one colour frame go with it and one more alpha frame lose its place behind its colour frame.
TEST(DecoderTest, ALostAlphaPacketCostsOnePairAndPlaybackGoesOn) {
    Decoder decoder(decoderFixture("dropped-alpha.mp4"), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
    const std::vector<Decoded> frames = decodeAll(decoder);
    int colour = 0, alpha = 0, matched = 0, lastStamp = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].kind == kKindColour) {
            ++colour;
            // Only a rise is required, not a step of one, because the colour frame of the lost
            // pair may be missing.
            EXPECT_GT(frames[i].stamp, lastStamp);
            lastStamp = frames[i].stamp;
        }
        if (frames[i].kind == kKindAlpha) {
            ++alpha;
            ASSERT_GT(i, 0u);
            // An alpha frame counts as matched only directly behind the colour frame of the same
            // stamp, the order a consumer needs to join the two.
            if (frames[i - 1].kind == kKindColour && frames[i - 1].stamp == frames[i].stamp)
                ++matched;
        }
    }
    EXPECT_GE(colour, 59);
    EXPECT_EQ(alpha, 59);
    EXPECT_GE(matched, 58);
    // Stamps run from 0 to 59, so this shows that decoding went on to the last picture after the
    // gap.
    EXPECT_EQ(lastStamp, 59);
}

TEST(DecoderTest, AlphaInVideoAndFullRangeBothComeOutAsVideoRangeGrey) {
    for (const char* name : {"alpha.mp4", "alpha-pc.mp4"}) {
        SCOPED_TRACE(name);
        // Grey output without sound: the first frame has to be a picture, and the reference cast
        // below throws if it is not.
        Decoder decoder(decoderFixture(name), true, false, true, kMaxVideoWidth, kMaxVideoHeight);
        std::unique_ptr<Frame> frame(decoder.decodeNext());
        ASSERT_TRUE(frame);
        auto& video = dynamic_cast<VideoFrame&>(*frame);
        decoder.convertVideoFrame(video);
        ASSERT_NE(video.m_data, nullptr);
        EXPECT_EQ(video.m_bytesPerPixel, 1);
        // One byte per pixel and nothing more: grey output has no chroma planes behind the luma.
        EXPECT_EQ(video.m_dataBytes, static_cast<size_t>(fx::kVideoWidth * fx::kVideoHeight));
        const auto* grey = static_cast<uint8_t*>(video.m_data);
        const int row = fx::kVideoHeight / 2;
        // The samples sit at a quarter and three quarters of the middle row, well away from the
        // edge between the halves. Video range puts white at 235 and black at 16; a full-range
        // source passed through unscaled would give 255 and 0.
        EXPECT_NEAR(grey[row * fx::kVideoWidth + fx::kVideoWidth / 4], 235, 1);
        EXPECT_NEAR(grey[row * fx::kVideoWidth + 3 * fx::kVideoWidth / 4], 16, 1);
    }
}

TEST(DecoderTest, TonesKeepTheirFrequencyAndManyChannelsAreMixedToStereo) {
    for (const fx::ToneFixture& tone : fx::toneFixtures()) {
        SCOPED_TRACE(tone.name);
        Decoder decoder(decoderFixture(tone.name), false, true, false, kMaxVideoWidth, kMaxVideoHeight);
        ASSERT_NE(decoder.m_audioStream, nullptr);
        std::vector<int16_t> sound;
        int channels = 0, rate = 0;
        for (const Decoded& d : decodeAll(decoder)) {
            ASSERT_EQ(d.kind, kKindAudio);
            channels = d.channels;
            rate = d.sampleRate;
            sound.insert(sound.end(), d.samples.begin(), d.samples.end());
        }
        // Mono stays mono and stereo stays stereo; six channels come out as two.
        EXPECT_EQ(channels, std::min(tone.channels, 2));
        EXPECT_EQ(rate, tone.sampleRate);
        EXPECT_NEAR(toneFrequency(sound, channels, rate), tone.frequency, tone.frequency * 0.01);
        // The vector holds the values of all channels: 96000 values in stereo at 48000 Hz are one
        // second. The check below allows 0.1 s either way.
        const double seconds = static_cast<double>(sound.size()) / channels / rate;
        EXPECT_NEAR(seconds, tone.seconds, 0.1);
    }
}

TEST(DecoderTest, FaultyFilesPlayOrFailWithAClearError) {
    struct Case {
        const char* name;
        int frames;        // colour frames expected, -1 when the open must fail
        int firstStamp;    // stamp of the first frame returned
        const char* error; // start of the error text
    };
    // A count of 0 still needs the open to succeed and merely yield no colour frame, while -1
    // needs the constructor to throw. oversized.mkv belongs to the first group because a stream
    // above the size limit is left unused and is not an error.
    const Case cases[] = {
        // The five frames before time 0 are the edit list's lead-in and are not shown.
        {"negative-pts.mp4", 10, 5, ""},
        {"odd-size.mkv", 15, 0, ""},
        {"oversized.mkv", 0, 0, ""},
        // A single frame without a start time: dropped like any packet of such a stream, without a division.
        {"no-rate.mkv", 0, 0, ""},
        {"cut.mp4", -1, 0, "FFMPEG: Could not open video"},
        {"missing.mp4", -1, 0, "FFMPEG: Could not open video"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.frames < 0) {
            try {
                Decoder decoder(decoderFixture(c.name), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 can match only at the start, so this is a prefix test and
                // the message may go on with details.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            continue;
        }
        Decoder decoder(decoderFixture(c.name), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
        int colour = 0;
        for (const Decoded& d : decodeAll(decoder)) {
            if (d.kind != kKindColour)
                continue;
            // For negative-pts.mp4 the ten frames must carry stamps 5 to 14, which shows that
            // exactly the lead-in was dropped.
            EXPECT_EQ(d.stamp, c.firstStamp + colour);
            ++colour;
        }
        EXPECT_EQ(colour, c.frames);
    }
}

TEST(DecoderTest, OddSizesKeepRoundedUpChromaPlanesAndTheirColour) {
    Decoder decoder(decoderFixture("odd-size.mkv"), true, false, false, kMaxVideoWidth, kMaxVideoHeight);
    const std::vector<Decoded> frames = decodeAll(decoder, true);
    ASSERT_FALSE(frames.empty());
    const Decoded& d = frames.front();
    // Chroma has half the size rounded up: (321 + 1) / 2 = 161 and (241 + 1) / 2 = 121. Rounding
    // down would lose the chroma of the last column and row.
    const int w = 321, h = 241, cw = 161, ch = 121;
    ASSERT_EQ(d.width, w);
    // 77361 luma bytes and two planes of 19481 make 116323. This must hold before the plane
    // pointers below are used, since they rest on the same sizes.
    ASSERT_EQ(d.pixels.size(), static_cast<size_t>(w * h + 2 * cw * ch));
    const uint8_t* y = d.pixels.data();
    // The planes follow each other as Y, U, V without gaps, so U starts at byte 77361 and V at
    // 96842.
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + cw * ch;
    // Bottom-right corner: the last luma and chroma samples are the right half's colour.
    EXPECT_NEAR(y[w * h - 1], fx::kColourRight.y, 3);
    EXPECT_NEAR(u[cw * ch - 1], fx::kColourRight.u, 3);
    EXPECT_NEAR(v[cw * ch - 1], fx::kColourRight.v, 3);
    EXPECT_NEAR(y[(h - 1) * w], fx::kColourLeft.y, 3);
    EXPECT_NEAR(v[(ch - 1) * cw], fx::kColourLeft.v, 3);
}

TEST(DecoderTest, ACutFileEndsOrFailsCleanly) {
    Decoder decoder(decoderFixture("cut.mkv"), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
    int colour = 0;
    try {
        for (const Decoded& d : decodeAll(decoder)) {
            if (d.kind == kKindColour) {
                // gtest evaluates each argument once, so the increment inside the check counts
                // each picture once.
                EXPECT_EQ(d.stamp, colour++);
            }
        }
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FFMPEG retried and failed.");
    }
    EXPECT_GT(colour, 0);
    EXPECT_LT(colour, 30);
}

TEST(DecoderTest, SourcesOutsideThePolicyAreRefusedBeforeAnythingIsOpened) {
    // The decoder takes its policy from this shared setting and not from an argument, so it has to
    // be in place before each constructor below runs.
    setSourcePolicy(SourcePolicy{LUMORA_MEDIA_FIXTURES_DIR, false, nullptr});
    // Several entries point at a file inside the allowed folder and are refused for their form
    // alone: a prefix such as concat:, file: or subfile would choose another FFmpeg protocol. The
    // path with ".." begins with the root's text yet leaves it, so comparing the raw text would
    // not be enough.
    const char* refused[] = {
        "concat:" LUMORA_MEDIA_FIXTURES_DIR "/rgb.mp4|" LUMORA_MEDIA_FIXTURES_DIR "/rgb.mp4",
        "file:" LUMORA_MEDIA_FIXTURES_DIR "/rgb.mp4",
        "file:///etc/passwd",
        "http://127.0.0.1:9/x.mp4",
        "subfile,,start,0,end,0,,:" LUMORA_MEDIA_FIXTURES_DIR "/rgb.mp4",
        LUMORA_MEDIA_FIXTURES_DIR "/../mediafixtures-elsewhere/rgb.mp4",
        "/etc/passwd",
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        try {
            Decoder decoder(url, true, true, false, kMaxVideoWidth, kMaxVideoHeight);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("FFMPEG: Source not allowed: ", 0), 0u) << e.what();
        }
    }
    // Inside the folder it plays.
    Decoder inside(decoderFixture("tone-mono.m4a"), false, true, false, kMaxVideoWidth, kMaxVideoHeight);
    EXPECT_NE(inside.m_audioStream, nullptr);
    setSourcePolicy(SourcePolicy{});

    // FFmpeg's own whitelist still guards protocols a path could name.
    EXPECT_THROW(Decoder("concat:" LUMORA_MEDIA_FIXTURES_DIR "/rgb.mp4", true, true, false, 64, 64),
                 std::runtime_error);
}

// Playlists and files from outside, opened under a policy that allows one local folder: every file a playlist
// names is held to that folder, a playlist that names itself ends, and a source without frames gives none; each
// within 256 MB and 10 s. The first 100 colour frames are decoded.
TEST(DecoderTest, HostileLocalSourcesEndWithAClearErrorOrTheirFrames) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time from sharing a folder.
    const fs::path base = fs::path(::testing::TempDir()) / ("hostile-media-" + std::to_string(getpid()));
    const fs::path root = base / "root";
    fs::create_directories(root);
    fs::create_directories(base / "outside");
    // The same bytes are placed outside and inside the root, so the outcome of a case depends on
    // where the segment lies and not on what it holds.
    fs::copy_file(decoderFixture("hls/low.ts"), base / "outside/secret.ts");
    fs::copy_file(decoderFixture("hls/low.ts"), root / "segment.ts");
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(root / name, std::ios::binary) << text;
        return (root / name).string();
    };
    // The end tag marks the playlist as complete; without it a player treats it as live and keeps
    // reloading it for more segments.
    auto mediaPlaylist = [](const std::string& segment) {
        return "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:8.0,\n" + segment + "\n#EXT-X-ENDLIST\n";
    };
    const std::string outside = (base / "outside/secret.ts").string();
    // Building the table also writes the playlists, since each path comes from a write call in its
    // initialiser. Each outcome is compared as a prefix.
    const struct {
        const char* what;
        std::string path;
        std::string outcome; // "frames N", or "error: " and the message (the refused file's name may follow)
    } cases[] = {
        {"a playlist that names itself as its variants",
         write("self.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.m3u8\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=2\nself.m3u8\n"),
         "error: FFMPEG: Source names too many files: " + (root / "self.m3u8").string()},
        {"a segment outside the root by a relative path", write("escape.m3u8", mediaPlaylist("../outside/secret.ts")),
         "error: FFMPEG: Source not allowed: "},
        {"a segment outside the root by an absolute path", write("absolute.m3u8", mediaPlaylist(outside)),
         "error: FFMPEG: Source not allowed: "},
        {"a segment outside the root as a file address", write("fileurl.m3u8", mediaPlaylist("file:" + outside)),
         "error: FFMPEG: Source not allowed: "},
        {"a variant playlist outside the root",
         write("variant.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n../outside/list.m3u8\n"),
         "error: FFMPEG: Source not allowed: "},
        {"a video of no frames", write("noframes.y4m", "YUV4MPEG2 W64 H48 F30:1 Ip A1:1 C420jpeg\n"), "frames 0"},
        {"a segment inside the root", write("inside.m3u8", mediaPlaylist("segment.ts")), "frames 100"},
    };
    // Written before any case runs, so the variant case is refused for its place and not because
    // the file is absent.
    std::ofstream(base / "outside/list.m3u8") << mediaPlaylist("secret.ts");
    for (const auto& c : cases) {
        const auto run = platform::testing::runBounded(
            [&]() -> std::string {
                setSourcePolicy(SourcePolicy{root.string(), false, nullptr});
                Decoder decoder(c.path, true, false, false, kMaxVideoWidth, kMaxVideoHeight);
                int frames = 0;
                // The limit keeps the run short: "frames 100" means at least 100 were there. Only
                // video is asked for, so the count is of pictures.
                while (frames < 100) {
                    std::unique_ptr<Frame> frame(decoder.decodeNext());
                    if (!frame)
                        break;
                    ++frames;
                }
                return "frames " + std::to_string(frames);
            },
            std::chrono::seconds(10), size_t(2) << 30);
        EXPECT_TRUE(run.finished) << c.what << ": " << run.outcome;
        EXPECT_EQ(run.outcome.rfind(c.outcome, 0), 0u) << c.what << ": " << run.outcome;
        // A trailing space marks the outcomes whose file name is left open, so new refusal cases
        // in the table need it to get this check. An outcome must not be empty, as back() needs a
        // character.
        if (c.outcome.back() == ' ') { // the refusal names the file outside the root
            EXPECT_NE(run.outcome.find("outside"), std::string::npos) << c.what << ": " << run.outcome;
        }
        EXPECT_LT(run.seconds, 10.0) << c.what;
        if (platform::testing::kResidentSizeIsMeaningful) {
            // Both sides are in kilobytes: 256 * 1024 KB is 256 MB.
            EXPECT_LT(run.peakResidentKilobytes, 256 * 1024) << c.what;
        }
        std::printf("%-50s %-40.40s %6.2f s %7ld KB\n", c.what, run.outcome.c_str(), run.seconds,
                    run.peakResidentKilobytes);
    }
    fs::remove_all(base);
    EXPECT_FALSE(fs::exists(base));
    // A source that never answers is given up within the same 10 s every case above is held to.
    EXPECT_LE(Decoder::kMaxOpenTime, std::chrono::seconds(10));
}

// Fills a stretch of the stack below the caller with a pattern that, read as
// an uninitialised channel layout, is a custom layout whose map pointer is
// not a heap block: freeing it crashes.
__attribute__((noinline)) void fillStackWithForeignLayouts() {
    // 16384 words of 8 bytes cover 128 KiB of stack. The function must not be inlined: its own
    // frame is given up on return, and the next call from the same caller then lies over the
    // pattern.
    volatile uint64_t words[16384];
    for (auto& word : words)
        word = 0x0000000200000002ull; // order 2 (custom), 2 channels; map 0x200000002
    // Emits no instruction but tells the compiler that the array is read, so the writes above are
    // not dropped as unused.
    asm volatile("" : : "r"(words) : "memory");
}

// Audio conversion starts from empty channel layouts, whatever the stack
// held before: every source that needs the resampler converts.
TEST(DecoderTest, AudioConversionDoesNotDependOnWhatTheStackHeld) {
    for (const char* name : {"tone-mono.m4a", "tone-stereo.mp3", "tone-51.m4a"}) {
        SCOPED_TRACE(name);
        Decoder decoder(decoderFixture(name), false, true, false, kMaxVideoWidth, kMaxVideoHeight);
        std::unique_ptr<Frame> frame(decoder.decodeNext());
        ASSERT_NE(frame, nullptr);
        auto* audio = dynamic_cast<AudioFrame*>(frame.get());
        ASSERT_NE(audio, nullptr);
        // Has to stay directly before the conversion, because a call in between could overwrite
        // the pattern.
        fillStackWithForeignLayouts();
        decoder.convertAudioFrame(*audio);
        EXPECT_NE(audio->m_data, nullptr);
        EXPECT_GT(audio->m_size, 0);
    }
}

TEST(DecoderTest, ArgumentsAndStreamChoiceFollowWhatWasAskedFor) {
    // Asking for neither pictures nor sound is a caller's mistake and throws invalid_argument,
    // unlike the runtime_error of a source that fails to open.
    EXPECT_THROW(Decoder(decoderFixture("rgb.mp4"), false, false, false, 64, 64), std::invalid_argument);

    Decoder audioOnly(decoderFixture("rgb.mp4"), false, true, false, kMaxVideoWidth, kMaxVideoHeight);
    EXPECT_EQ(audioOnly.m_videoStream, nullptr);
    EXPECT_NE(audioOnly.m_audioStream, nullptr);
    for (const Decoded& d : decodeAll(audioOnly))
        ASSERT_EQ(d.kind, kKindAudio);

    // A smaller maximum leaves the larger stream unused rather than shrinking it.
    Decoder small(decoderFixture("rgb.mp4"), true, false, false, 320, 240);
    EXPECT_EQ(small.m_videoStream, nullptr);
    // With the only picture stream unused and sound not asked for, the input ends at once instead
    // of failing.
    EXPECT_EQ(small.decodeNext(), nullptr);
}

} // namespace
} // namespace orvanta::augmentations::ffmpeg

namespace orvanta::augmentations::ffmpeg {
namespace {

TEST(DecoderTest, BitrateVariantsSwitchUpAtTheNextKeyFrame) {
    // Playback starts on the lowest variant, 200000. 0 from nextLowerBitrate means there is none
    // below.
    Decoder decoder(decoderFixture("hls/master.m3u8"), true, true, false, kMaxVideoWidth, kMaxVideoHeight);
    ASSERT_EQ(decoder.m_variants.size(), 2u);
    EXPECT_EQ(decoder.m_bitrate, 200000);
    EXPECT_EQ(decoder.activeBitrate(), 200000);
    EXPECT_EQ(decoder.nextHigherBitrate(), 800000);
    EXPECT_EQ(decoder.nextLowerBitrate(), 0);
    EXPECT_EQ(decoder.m_variants.at(800000).pixelCount, 640 * 480);

    int lastStamp = -1, switchedAt = -1;
    // The bound only stops a decoder that never reports the end; the 240 stamps fit well within
    // it.
    for (int i = 0; i < 400; ++i) {
        std::unique_ptr<Frame> frame(decoder.decodeNext());
        if (!frame)
            break;
        // Throws if a frame is not a picture, so this source must give no sound frames even though
        // sound was asked for.
        auto& video = dynamic_cast<VideoFrame&>(*frame);
        decoder.convertVideoFrame(video);
        const int stamp =
            fx::readStamp(static_cast<uint8_t*>(video.m_data), video.m_width, video.m_width, video.m_height);
        // Both variants number their pictures alike, so a rising stamp across the switch proves
        // that no picture is shown twice.
        EXPECT_GT(stamp, lastStamp);
        lastStamp = stamp;
        // The call only requests the switch: pictures of the old size keep coming until the new
        // variant reaches a key frame.
        if (stamp == 10) {
            EXPECT_TRUE(decoder.switchUp());
        }
        // The width tells the variants apart, as only the higher one is 640 wide; the second
        // condition keeps the first such stamp.
        if (video.m_width == 640 && switchedAt < 0) {
            switchedAt = stamp;
            EXPECT_TRUE(video.m_avFrame != nullptr);
        }
    }
    // The 30-frame groups start at 0, 30, 60, ...: the switch lands on key frame 30, the first after it was asked
    // for. The old variant has already shown time 1.0, so that key frame is stale and the new pictures start after
    // it.
    EXPECT_EQ(switchedAt, 31);
    EXPECT_EQ(decoder.activeBitrate(), 800000);
    EXPECT_EQ(lastStamp, 239);
}

} // namespace
} // namespace orvanta::augmentations::ffmpeg
