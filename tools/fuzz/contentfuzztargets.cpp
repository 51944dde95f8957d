#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/augmentations/media/ffmpegdecoder.h"
#include "core/graphics/scenefile.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/tarreader.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "tools/fuzz/fuzztargets.h"
#include "vision/visualtracking/common/logger.h"

namespace lumora::fuzz {

namespace {

namespace fs = std::filesystem;
namespace ff = orvanta::augmentations::ffmpeg;

// Runs a step that may refuse its input; only running out of memory is a
// finding.
template <typename Step> void refusableStep(Step step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

// A folder of this process's own for the inputs that are files.
const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path path = fs::temp_directory_path() / ("lumora-fuzz-" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("lumora-fuzz-" + std::to_string(getpid()))); });
        return path;
    }();
    return folder;
}

void writeFile(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void quietLogs() {
    static const bool once = [] {
        for (orvanta::vision::Logger* logger :
             {&orvanta::vision::lumoraLogger, &orvanta::vision::augmentationsLogger,
              &orvanta::vision::lumoraGraphicsLogger})
            logger->setOutputLevel(orvanta::vision::LOG_NONE);
        return true;
    }();
    (void)once;
}

} // namespace

std::string scratchFolder() { return scratch().string(); }

int fuzzSceneFile(const uint8_t* data, size_t size) {
    quietLogs();
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    refusableStep([&] {
        orvanta::graphics::SceneFile file;
        orvanta::graphics::serializer::readSceneFile(input, file);
    });
    return 0;
}

int fuzzTarArchive(const uint8_t* data, size_t size) {
    quietLogs();
    const fs::path archive = scratch() / "archive.tar";
    const fs::path target = scratch() / "extracted";
    writeFile(archive, data, size);
    fs::remove_all(target);
    fs::create_directory(target);
    refusableStep([&] {
        for (const std::string& name : orvanta::lumora::extractTopLevelFiles(archive.string(), target.string()))
            // Only top-level names are handed back, and each is there.
            if (name.empty() || name.find('/') != std::string::npos || !fs::exists(target / name))
                throw std::logic_error("extracted name not in the folder: " + name);
    });
    // Nothing may reach outside the target folder.
    for (const auto& entry : fs::directory_iterator(scratch()))
        if (entry.path() != archive && entry.path() != target)
            throw std::logic_error("archive wrote outside its folder: " + entry.path().string());
    fs::remove_all(target);
    return 0;
}

// The first byte picks the record: a nimbo, an overlay or world-model
// metadata.
int fuzzContentRecords(const uint8_t* data, size_t size) {
    quietLogs();
    if (size == 0)
        return 0;
    std::istringstream input(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    refusableStep([&] {
        switch (data[0] % 3) {
        case 0: {
            const auto nimbo = orvanta::lumora::loadNimboRecord(input);
            // What was read can be written back.
            refusableStep([&] { orvanta::lumora::encodeNimboRecord(*nimbo); });
            break;
        }
        case 1: {
            const auto overlay = orvanta::lumora::loadOverlayRecord(input);
            refusableStep([&] { orvanta::lumora::encodeOverlayRecord(*overlay); });
            break;
        }
        default:
            orvanta::lumora::loadWorldModelMetaData(input);
            break;
        }
    });
    return 0;
}

// The first byte picks the file's name (a playlist, an MP4, a transport
// stream or no extension); the rest is the file, placed in a local root
// beside a short segment it may name ("seg.wav") and played under a policy
// that allows that root only. Up to 30 frames are decoded and converted.
int fuzzMediaSource(const uint8_t* data, size_t size) {
    quietLogs();
    if (size == 0)
        return 0;
    static const fs::path root = [] {
        const fs::path path = scratch() / "root";
        fs::create_directories(path);
        // 0.1 s of 8 kHz mono 16-bit sound.
        std::string wav = "RIFF";
        auto u32 = [&](uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
        u32(36 + 1600);
        wav += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(1);
        u32(8000);
        u32(16000);
        u16(2);
        u16(16);
        wav += "data";
        u32(1600);
        wav.append(1600, '\0');
        writeFile(path / "seg.wav", wav.data(), wav.size());
        ff::setSourcePolicy(ff::SourcePolicy{path.string(), false, nullptr});
        return path;
    }();
    static const char* const names[] = {"input.m3u8", "input.mp4", "input.ts", "input"};
    const fs::path file = root / names[data[0] % 4];
    writeFile(file, data + 1, size - 1);
    refusableStep([&] {
        ff::Decoder decoder(file.string(), true, true, false, ff::kMaxVideoWidth, ff::kMaxVideoHeight);
        for (int i = 0; i < 30; ++i) {
            std::unique_ptr<ff::Frame> frame(decoder.decodeNext());
            if (!frame)
                break;
            if (auto* video = dynamic_cast<ff::VideoFrame*>(frame.get()))
                decoder.convertVideoFrame(*video);
            else if (auto* audio = dynamic_cast<ff::AudioFrame*>(frame.get()))
                decoder.convertAudioFrame(*audio);
        }
    });
    fs::remove(file);
    return 0;
}

} // namespace lumora::fuzz
