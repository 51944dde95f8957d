/*
 * Climbs towards the quadrilateral whose warped content scores best under a given similarity
 * function. Each candidate shifts one coordinate of one corner, is warped into a shared working
 * image and is scored there. Successes replace the current corners, while failures use up
 * directions until nothing is left to try or a limit ends the search.
 */
#include "vision/visualtracking/verification/cornerrefinement.h"

#include "vision/imageprocess/warp.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"

namespace orvanta::vision::tracking {

using imageprocessing::SharedImage;
using imageprocessing::ViewF;

namespace {

float warpAndCompare(const QuadCorners& corners, const ViewF<0>& source, SharedImage<0, 0>& working,
                     const ImageSimilarityFunction& similarity) {
    imageprocessing::warpImage(corners, source, working);
    return similarity.compare(working);
}

} // namespace

float refineCornersBySimilarity(unsigned width, unsigned height, const ViewF<0>& source,
                                const ImageSimilarityFunction& similarity, unsigned maxIterations, double step,
                                const QuadCorners& cornersIn, QuadCorners& cornersOut, const float* stopScore) {
    // One buffer serves every candidate; its size is the size at which the similarity function
    // compares.
    SharedImage<0, 0> working(imageprocessing::ImageDimensions{width, height, 0, 0}, 8);
    float score = warpAndCompare(cornersIn, source, working, similarity);
    cornersOut = cornersIn;
    if (maxIterations == 0)
        return score;

    bool active[4] = {true, true, true, true};
    int directionsLeft[4] = {4, 4, 4, 4};
    bool allowed[4][4];
    for (auto& corner : allowed)
        for (bool& direction : corner)
            direction = true;
    int activeCorners = 4;

    unsigned c = 0;
    unsigned d = 0;
    unsigned iterations = 0;
    do {
        // A score that does not compare with the stop score stops as well.
        if (stopScore && !(score <= *stopScore))
            break;
        // Ends because an active corner has at least one allowed direction left, and the loop
        // below is left once no corner is active.
        while (!active[c] || !allowed[c][d]) {
            if (!active[c])
                c = (c + 1) % 4;
            else
                d = (d + 1) % 4;
        }
        ++iterations;
        QuadCorners candidate = cornersOut;
        // Directions 0 to 3 are -x, -y, +x and +y, so (d + 2) % 4 is the reverse of d.
        const double delta = d < 2 ? -step : step;
        if (d % 2 == 0)
            candidate[c].x += delta;
        else
            candidate[c].y += delta;
        const float s = warpAndCompare(candidate, source, working, similarity);
        if (s > score) {
            cornersOut = candidate;
            score = s;
            const unsigned opposite = (d + 2) % 4;
            // The reverse may already have failed; counting it twice would retire the corner too
            // early. Direction d stays allowed, so the count cannot reach zero here.
            if (allowed[c][opposite]) {
                allowed[c][opposite] = false;
                --directionsLeft[c];
            }
        } else {
            allowed[c][d] = false;
            if (--directionsLeft[c] == 0) {
                active[c] = false;
                if (--activeCorners == 0)
                    break;
            }
        }
        // Corner and direction advance together, so successive candidates visit different corners
        // instead of exhausting one first.
        d = (d + 1) % 4;
        c = (c + 1) % 4;
    } while (iterations < maxIterations);
    return score;
}

} // namespace orvanta::vision::tracking
