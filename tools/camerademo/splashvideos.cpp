// lumora-splashvideos: the kit's splash videos, written at build time into its resource bundle: the start video
// ("splashvideostart-568h.mp4", 2 s, black fading to the theme colour) and the loop video
// ("splashvideoloop-568h.mp4", 1 s, the theme colour breathing lighter and back). 160 x 284 (the screen's shape at
// half size), 10 frames a second, MPEG-4.
//   lumora-splashvideos BUNDLE-DIR
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/media/testsupport/capturetesting.h"

namespace {

using platform::media::testing::Rgb;

constexpr int kFps = 10;
constexpr int kWidth = 160, kHeight = 284;
constexpr Rgb kTheme{75, 0, 130};

Rgb mix(Rgb a, Rgb b, double t) {
    auto lerp = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return {lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: lumora-splashvideos BUNDLE-DIR\n"
                    "Writes the splash videos splashvideostart-568h.mp4 (2 s, black to the theme colour) and\n"
                    "splashvideoloop-568h.mp4 (1 s, the theme colour breathing) into BUNDLE-DIR: %d x %d, %d frames\n"
                    "a second.\n",
                    kWidth, kHeight, kFps);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumora-splashvideos BUNDLE-DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
        platform::media::testing::writeVideo(dir + "/splashvideostart-568h.mp4", 2 * kFps, kFps, kWidth, kHeight,
                                             [](int i) { return mix({0, 0, 0}, kTheme, i / (2.0 * kFps - 1)); });
        platform::media::testing::writeVideo(dir + "/splashvideoloop-568h.mp4", kFps, kFps, kWidth, kHeight, [](int i) {
            return mix(kTheme, {170, 120, 210}, 0.5 - 0.5 * std::cos(2 * M_PI * i / kFps));
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-splashvideos: %s\n", e.what());
        return 1;
    }
    return 0;
}
