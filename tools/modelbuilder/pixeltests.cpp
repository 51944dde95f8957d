/*
 * Picks pairs of picture points whose brightness order survives pose error and lighting, and turns
 * them into a record for the detection core. choosePixelTestPairs smooths the picture, scores
 * pairs of grid points by their worst case, and picks among them in rounds. Its list goes to
 * pixelTestRecord, which packs it into bytes, and to fitAgreement, which counts through
 * pixelTestAgreement how well the pairs do on frames without the picture. The share fitAgreement
 * returns reaches a record only if the caller stores it in options.agreement before calling
 * pixelTestRecord. Both take the least number of tests from pixelTestQuorum.
 */
#include "tools/modelbuilder/pixeltests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <tuple>

#include "tools/modelbuilder/trainer.h"

namespace lumora::tools {

namespace {

// Mean of the size x size window about each pixel (borders clamped).
std::vector<float> boxMean(const GreyPicture& picture, int size) {
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    // Summed-area table with an extra zero row and column: entry (x + 1, y + 1) holds the sum of
    // the pixels in columns 0..x and rows 0..y, so window sums need no special case at the top and
    // left borders.
    std::vector<double> integral(size_t(w + 1) * (h + 1), 0.0);
    for (int y = 0; y < h; ++y) {
        double row = 0;
        for (int x = 0; x < w; ++x) {
            row += picture.pixels[size_t(y) * w + x];
            integral[size_t(y + 1) * (w + 1) + x + 1] = integral[size_t(y) * (w + 1) + x + 1] + row;
        }
    }
    std::vector<float> mean(size_t(w) * h);
    // An even size puts the extra pixel after the centre: size 3 spans -1..1, size 2 spans 0..1,
    // size 1 is the pixel itself.
    const int before = (size - 1) / 2, after = size / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // x1 and y1 are exclusive. A window cut by the border is divided by the area left, so
            // means near the edge are not pulled down.
            const int x0 = std::max(0, x - before), x1 = std::min(w, x + after + 1);
            const int y0 = std::max(0, y - before), y1 = std::min(h, y + after + 1);
            const double sum = integral[size_t(y1) * (w + 1) + x1] - integral[size_t(y0) * (w + 1) + x1] -
                               integral[size_t(y1) * (w + 1) + x0] + integral[size_t(y0) * (w + 1) + x0];
            mean[size_t(y) * w + x] = static_cast<float>(sum / ((x1 - x0) * (y1 - y0)));
        }
    return mean;
}

// The least (or most) value within radius r of each pixel, square window.
std::vector<float> windowExtreme(const std::vector<float>& in, int w, int h, int r, bool most) {
    // Works in two passes, along rows and then down columns of the row results, which gives the
    // extreme of the square for about 2(2r + 1) steps a pixel instead of (2r + 1) squared.
    auto pick = [most](float a, float b) { return most ? std::max(a, b) : std::min(a, b); };
    std::vector<float> rows(in.size()), out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = in[size_t(y) * w + x];
            for (int k = std::max(0, x - r); k <= std::min(w - 1, x + r); ++k)
                v = pick(v, in[size_t(y) * w + k]);
            rows[size_t(y) * w + x] = v;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = rows[size_t(y) * w + x];
            for (int k = std::max(0, y - r); k <= std::min(h - 1, y + r); ++k)
                v = pick(v, rows[size_t(k) * w + x]);
            out[size_t(y) * w + x] = v;
        }
    return out;
}

// A possible test: the indices of its two grid points and their grey-level difference under the
// worst lighting. Strength 0 marks an empty slot.
struct TestCandidate {
    float strength;
    unsigned brighter, darker;
};

void appendFloat(std::string& bytes, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    for (int k = 0; k < 4; ++k)
        bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

} // namespace

std::vector<PixelTestPair> choosePixelTestPairs(const GreyPicture& picture, const PixelTestOptions& options) {
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    const double reach = std::max(2.0, std::max(w, h) * options.tolerance); // picture pixels
    // For a 320 x 240 picture with the default tolerance, reach is 320 / 64 = 5 pixels and the
    // radius 5.
    const int radius = static_cast<int>(reach);
    if (w <= 2 * (radius + 1) || h <= 2 * (radius + 1))
        return {};
    // What a camera pixel shows of the picture is a small area's mean; a pose
    // within `reach` may show any such mean in the window about the point.
    const std::vector<float> mean = boxMean(picture, std::max(1, static_cast<int>(std::lround(reach / 2))));
    // The lowest and highest mean a pose error could put in place of each point's own.
    const std::vector<float> least = windowExtreme(mean, w, h, radius, false);
    const std::vector<float> most = windowExtreme(mean, w, h, radius, true);

    // Grid spacing, 4 pixels at a reach of 5. The margin keeps each point's window inside the
    // picture, and the size check above guarantees at least one grid point in each direction.
    const int step = std::max(1, static_cast<int>(std::lround(0.7 * reach)));
    const int margin = radius + 1;
    std::vector<int> xs, ys;
    for (int y = margin; y < h - margin; y += step)
        for (int x = margin; x < w - margin; x += step) {
            xs.push_back(x);
            ys.push_back(y);
        }
    // Rounded up so that it equals the number of x values in the loop above; the index arithmetic
    // below (i % columns, i / columns) depends on that. At width 320: (320 - 12 + 3) / 4 = 77
    // columns, x = 6 to 310.
    const int columns = (w - 2 * margin + step - 1) / step;
    const unsigned n = static_cast<unsigned>(xs.size());
    // Each point's value under the lighting extremes: as the brighter point
    // its least, as the darker its most.
    const double gains[2] = {options.minGain, options.maxGain};
    const double shifts[2] = {-options.maxShift, options.maxShift};
    // Clipping belongs in the score because it can wipe out a difference: at gain 1.3 and shift
    // +24, both 250 and 200 become 255, so that pair has strength 0.
    auto lit = [](double v, double g, double s) { return static_cast<float>(std::clamp(g * v + s, 0.0, 255.0)); };
    std::vector<float> asBrighter(4 * size_t(n)), asDarker(4 * size_t(n));
    for (unsigned i = 0; i < n; ++i) {
        const size_t p = size_t(ys[i]) * w + xs[i];
        // c runs through the four corners of the lighting range: c / 2 picks the gain, c % 2 the
        // shift.
        for (int c = 0; c < 4; ++c) {
            asBrighter[4 * i + c] = lit(least[p], gains[c / 2], shifts[c % 2]);
            asDarker[4 * i + c] = lit(most[p], gains[c / 2], shifts[c % 2]);
        }
    }
    // Near pairs only: a lighting gradient across the picture turns far ones.
    const double nearest = 2 * reach, farthest = std::max(w, h) / 5.0;
    // Search radius in grid steps, rounded up past the farthest distance: 64 / 4 + 1 = 17 for the
    // 320-pixel picture. The exact distance is checked for each pair.
    const int span = static_cast<int>(farthest / step) + 1;
    std::vector<TestCandidate> candidates;
    for (unsigned i = 0; i < n; ++i) {
        // The four strongest partners for point i as the brighter one, kept in falling order, so
        // best[3] is the one to beat and the one replaced.
        TestCandidate best[4] = {};
        const int gx = static_cast<int>(i) % columns, gy = static_cast<int>(i) / columns;
        for (int dy = -span; dy <= span; ++dy)
            for (int dx = -span; dx <= span; ++dx) {
                const int jx = gx + dx, jy = gy + dy;
                if (jx < 0 || jx >= columns || jy < 0 || jy * columns + jx >= static_cast<int>(n))
                    continue;
                const double d = std::hypot(double(dx * step), double(dy * step));
                if (d < nearest || d > farthest)
                    continue;
                const unsigned j = static_cast<unsigned>(jy * columns + jx);
                float s = 255.0f;
                // A pair is as strong as its smallest difference over the four lightings. Values
                // of 150 against 110 give 28, 28, 52 and 52, so the strength is 28.
                for (int c = 0; c < 4; ++c)
                    s = std::min(s, asBrighter[4 * i + c] - asDarker[4 * j + c]);
                if (s < options.minStrength || s <= best[3].strength)
                    continue;
                best[3] = TestCandidate{s, i, j};
                std::sort(std::begin(best), std::end(best),
                          [](const TestCandidate& a, const TestCandidate& b) { return a.strength > b.strength; });
            }
        for (const TestCandidate& c : best)
            if (c.strength > 0)
                candidates.push_back(c);
    }
    // Stable, so pairs of equal strength keep their grid order and the choice is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TestCandidate& a, const TestCandidate& b) { return a.strength > b.strength; });

    // Spread over the picture (a 4 x 4 grid of where the pair lies) and over
    // the direction from darker to brighter, so that a frame region with a
    // plain gradient or one bright blob agrees with few of the tests.
    std::map<int, std::vector<TestCandidate>> groups;
    for (const TestCandidate& c : candidates) {
        const double mx = (xs[c.brighter] + xs[c.darker]) / 2.0, my = (ys[c.brighter] + ys[c.darker]) / 2.0;
        // Cell of the pair's midpoint: (200, 100) in a 320 x 240 picture falls in column 2, row 1,
        // cell 6.
        const int cell = std::min(3, int(4 * mx / w)) + 4 * std::min(3, int(4 * my / h));
        const double angle = std::atan2(double(ys[c.brighter] - ys[c.darker]), double(xs[c.brighter] - xs[c.darker]));
        // Quarter turns counted from -pi. An angle of exactly pi gives 4, which the min folds into
        // 3. The key 4 * cell + direction is therefore unique, from 0 to 63.
        const int direction = std::min(3, static_cast<int>((angle + std::numbers::pi) / (std::numbers::pi / 2)));
        groups[4 * cell + direction].push_back(c);
    }
    std::vector<unsigned> uses(n, 0);
    // Read position in each group, indexed by the group's place in map order, so g must advance
    // together with the iterator.
    std::vector<size_t> nextOf(groups.size(), 0);
    std::vector<TestCandidate> chosen;
    bool any = true;
    // In each round a group gives its strongest usable pair, at most one, so strong regions cannot
    // use up maxTests. Candidates passed over are not looked at again, and the loop ends after a
    // round in which no group had a candidate left.
    while (chosen.size() < options.maxTests && any) {
        any = false;
        size_t g = 0;
        for (auto it = groups.begin(); it != groups.end() && chosen.size() < options.maxTests; ++it, ++g) {
            const std::vector<TestCandidate>& list = it->second;
            while (nextOf[g] < list.size()) {
                const TestCandidate c = list[nextOf[g]++];
                any = true;
                // A point serves two tests at most, and no pair repeats another.
                if (uses[c.brighter] >= 2 || uses[c.darker] >= 2)
                    continue;
                auto near = [&](unsigned a, unsigned b) {
                    return std::abs(xs[a] - xs[b]) < reach && std::abs(ys[a] - ys[b]) < reach;
                };
                // A repeat needs both ends near those of one chosen pair; sharing a single end is
                // allowed.
                if (std::any_of(chosen.begin(), chosen.end(), [&](const TestCandidate& o) {
                        return near(o.brighter, c.brighter) && near(o.darker, c.darker);
                    }))
                    continue;
                ++uses[c.brighter];
                ++uses[c.darker];
                chosen.push_back(c);
                break;
            }
        }
    }
    // Pairs keep the order of choice, round by round, so a caller that cuts the list short keeps
    // the earlier rounds.
    std::vector<PixelTestPair> pairs;
    for (const TestCandidate& c : chosen)
        pairs.push_back(
            PixelTestPair{double(xs[c.brighter]), double(ys[c.brighter]), double(xs[c.darker]), double(ys[c.darker])});
    return pairs;
}

// Half the tests rounded up, raised to options.quorum, but no more than there are tests. With no
// tests it is still 1, which a count of zero cannot reach.
unsigned pixelTestQuorum(size_t tests, const PixelTestOptions& options) {
    const size_t half = (tests + 1) / 2;
    return static_cast<unsigned>(std::max<size_t>(1, std::min(tests, std::max<size_t>(half, options.quorum))));
}

PixelTestAgreement pixelTestAgreement(const std::vector<PixelTestPair>& pairs, unsigned offset,
                                      const GreyPicture& frame, const PlaneHomography& h) {
    // As the core samples: the 2 x 2 patch whose top-left pixel is the
    // rounded projection, inside the frame.
    auto patch = [&](double x, double y, double& px, double& py, int& mean) {
        h.apply(x, y, px, py);
        const long ix = std::lrint(px), iy = std::lrint(py);
        if (!(ix >= 0 && iy >= 0 && ix + 1 < long(frame.width) && iy + 1 < long(frame.height)))
            return false;
        const unsigned ux = unsigned(ix), uy = unsigned(iy);
        mean = (frame.at(ux, uy) + frame.at(ux + 1, uy) + frame.at(ux, uy + 1) + frame.at(ux + 1, uy + 1)) / 4;
        return true;
    };
    PixelTestAgreement out;
    for (const PixelTestPair& p : pairs) {
        double ax, ay, bx, by;
        int a, b;
        if (!patch(p.brighterX, p.brighterY, ax, ay, a) || !patch(p.darkerX, p.darkerY, bx, by, b))
            continue;
        // A test counts only with both ends in the frame; otherwise it is neither known nor
        // agreeing. At offset 6, 106 against 100 agrees and 105 does not.
        ++out.known;
        out.agreeing += a >= b + int(offset);
    }
    return out;
}

double fitAgreement(const std::vector<PixelTestPair>& pairs, double pictureWidth, double pictureHeight,
                    const std::vector<GreyPicture>& negatives, const PixelTestOptions& options, uint32_t seed,
                    unsigned placements) {
    std::mt19937 random(seed);
    // The generator's 32-bit output divided by 2^32 gives a share from 0 to just below 1.
    auto uniform = [&random](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
    const unsigned quorum = pixelTestQuorum(pairs.size(), options);
    // Stays 0 when there are no negatives or no placement reaches the quorum.
    double most = 0;
    for (const GreyPicture& frame : negatives)
        for (unsigned k = 0; k < placements; ++k) {
            // The picture a fifth to the whole of the frame wide, anywhere in it.
            const double scale = uniform(0.2, 1.0) * frame.width / pictureWidth;
            // The picture's centre goes to the origin first, so that tilt, turn and scaling act
            // about it; the last step moves that centre to a random place in the frame.
            const PlaneHomography h =
                PlaneHomography::translation(-pictureWidth / 2, -pictureHeight / 2)
                    .then(PlaneHomography::tilt(uniform(-0.8, 0.8), uniform(-0.8, 0.8), 2.0,
                                                std::max(pictureWidth, pictureHeight)))
                    .then(PlaneHomography::rotation(uniform(0, 2 * std::numbers::pi)))
                    .then(PlaneHomography::scaling(scale))
                    .then(PlaneHomography::translation(uniform(0, frame.width), uniform(0, frame.height)));
            const PixelTestAgreement a = pixelTestAgreement(pairs, options.offset, frame, h);
            // Placements below the quorum are skipped, which also keeps the division from having a
            // zero divisor.
            if (a.known >= quorum)
                most = std::max(most, double(a.agreeing) / a.known);
        }
    // One more agreeing test than the most a placement reached, for a
    // detection with all tests in view.
    const double above = most + 1.0 / std::max<size_t>(pairs.size(), 1);
    // With 16 pairs and a most of 0.75, above is 0.8125 and replaces a default of 0.8; a most of
    // 1.0 is capped at 1.
    return std::min(1.0, std::max(options.agreement, above));
}

lumora_serialization::NimboVerificationTestsPerObjectEnvironment
pixelTestRecord(const std::vector<PixelTestPair>& pairs, unsigned pictureWidth, unsigned pictureHeight,
                const PixelTestOptions& options) {
    lumora_serialization::NimboVerificationTests tests;
    const size_t n = std::min<size_t>(pairs.size(), 127); // two points a test, 256 points at most
    // Keyed by exact coordinates, so a point used by two tests is stored once.
    std::map<std::pair<double, double>, unsigned> pointIndex;
    std::string points, pixelTests;
    auto indexOf = [&](double x, double y) {
        // The map's size is read before the insertion, so a new point's index equals the number of
        // points already written.
        auto [it, added] = pointIndex.emplace(std::make_pair(x, y), static_cast<unsigned>(pointIndex.size()));
        if (added) {
            // Moves the origin to the picture's centre and scales to model units; the third
            // coordinate is 0 because the picture is flat.
            appendFloat(points, static_cast<float>((x - pictureCentre(pictureWidth)) * options.modelUnitsPerPixel));
            appendFloat(points, static_cast<float>((y - pictureCentre(pictureHeight)) * options.modelUnitsPerPixel));
            appendFloat(points, 0.0f);
        }
        return it->second;
    };
    for (size_t k = 0; k < n; ++k) {
        // Three bytes a test: brighter point, darker point, offset. Indices stay below 254 thanks
        // to the limit of 127 tests, so each fits its byte.
        pixelTests.push_back(static_cast<char>(indexOf(pairs[k].brighterX, pairs[k].brighterY)));
        pixelTests.push_back(static_cast<char>(indexOf(pairs[k].darkerX, pairs[k].darkerY)));
        pixelTests.push_back(static_cast<char>(std::min(options.offset, 255u)));
    }
    // One vote into the verdict (entry 255): at least `quorum` tests in the
    // frame, and the agreeing share of them.
    std::string program;
    program.push_back(static_cast<char>(255));
    program.push_back(static_cast<char>(n));
    program.push_back(static_cast<char>(pixelTestQuorum(n, options)));
    // The share in 256ths, rounded up so that the stored share is not below the one asked for: 0.9
    // gives 230.4, stored as 231. The 1e-9 keeps rounding noise from lifting a whole number by
    // one, and 1.0 is held at 255 to fit the byte.
    program.push_back(static_cast<char>(std::clamp(std::ceil(options.agreement * 256.0 - 1e-9), 0.0, 255.0)));
    // The vote lists its inputs by result number; pixel test results start at 0, so these are the
    // test numbers.
    for (size_t k = 0; k < n; ++k)
        program.push_back(static_cast<char>(k));
    tests.__set_resultCount(static_cast<int32_t>(n));
    tests.__set_points(points);
    tests.__set_pixelTests(pixelTests);
    tests.__set_firstPixelTestResult(0);
    tests.__set_combinationProgram(program);
    lumora_serialization::NimboVerificationTestsPerObjectEnvironment environment;
    environment.__set_tests(tests);
    return environment;
}

} // namespace lumora::tools
