/*
 * Cuts the matches of one image-model pair into sets that the caller fetches by calling next until
 * it returns false. selectMatchSetProvider picks an inner provider by model kind and match count,
 * may wrap it in a background filter, and resets the outer one, which resets the inner with the
 * filtered matches. Sets are views into the caller's matches or into a provider's buffers, so both
 * must stay alive and unchanged while a set is in use. MatchSubsetProvider sorts matches into one
 * cell grid per scale index in reset, and next then walks windows over those grids.
 */
#include "vision/visualtracking/matching/matchsets.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

namespace {
MatchRange rangeOf(const std::vector<PointFeatureMatch>& v) {
    // An empty vector may have a null data pointer, so it is mapped to the default range.
    return v.empty() ? MatchRange() : MatchRange(v.data(), v.data() + v.size());
}
} // namespace

bool AllMatchesInOneSet::next(MatchRange& out) {
    if (m_done)
        return false;
    // The range is handed out once even if it is empty, so the caller still sees one set.
    out = m_matches;
    m_done = true;
    return true;
}

void AllMatchesInOneSet::reset(MatchRange matches, const CommonModelData&, const Camera&) {
    m_matches = matches;
    m_done = false;
}

void SphericalMatchesProvider::reset(MatchRange matches, const CommonModelData& data, const Camera&) {
    // Rounds up, so a last group with fewer than nine bins counts: 9 bins give 17 / 9 = 1 group,
    // 10 bins give 18 / 9 = 2.
    m_numGroups = static_cast<unsigned>((data.viewpointBins.size() + 8) / 9);
    if (m_groups.size() < m_numGroups)
        m_groups.resize(m_numGroups);
    // The group list never shrinks, so groups beyond m_numGroups are cleared too and stay unused
    // until a larger model needs them.
    for (auto& group : m_groups)
        group.clear();
    for (const PointFeatureMatch& m : matches) {
        // Bin 8 goes to group 0 and bin 9 to group 1. A negative bin turns into a huge unsigned
        // value and is dropped by the range check, like a bin past the last group.
        const unsigned group = static_cast<unsigned>(m.viewpointBin) / 9;
        if (group < m_numGroups)
            m_groups[group].push_back(m);
    }
    m_nextGroup = 0;
}

bool SphericalMatchesProvider::next(MatchRange& out) {
    m_current.clear();
    if (m_nextGroup < m_numGroups) {
        // The set is a view of this copy, so it lasts until the next call clears m_current. A
        // group without matches is still returned, as an empty set.
        m_current = m_groups[m_nextGroup++];
        out = rangeOf(m_current);
        return true;
    }
    out = rangeOf(m_current);
    return false;
}

void SingleBackgroundTypeMatchesProvider::reset(MatchRange matches, const CommonModelData& data, const Camera& camera) {
    VISION_ASSERT(m_nextMatchSetProvider != 0);
    m_current.clear();
    for (const PointFeatureMatch& m : matches)
        if (m.backgroundType != m_excludedType)
            m_current.push_back(m);
    // The wrapped provider may keep only a view of m_current, so the filtered list must not change
    // until the walk is over.
    m_nextMatchSetProvider->reset(rangeOf(m_current), data, camera);
}

bool SingleBackgroundTypeMatchesProvider::next(MatchRange& out) { return m_nextMatchSetProvider->next(out); }

void GroupByBackgroundTypeMatchesProvider::reset(MatchRange matches, const CommonModelData& data,
                                                 const Camera& camera) {
    VISION_ASSERT(m_nextMatchSetProvider != 0);
    m_firstGroup.clear();
    m_secondGroup.clear();
    for (const PointFeatureMatch& m : matches) {
        // Type 0 enters both groups, type 1 only the first and type 2 only the second.
        if (m.backgroundType == 1 || m.backgroundType == 0)
            m_firstGroup.push_back(m);
        if (m.backgroundType == 2 || m.backgroundType == 0)
            m_secondGroup.push_back(m);
    }
    // The second group is started later from next, so the model data is kept by pointer and must
    // outlive the walk; the camera is copied.
    m_storedModelData = &data;
    m_storedCamera = camera;
    m_secondGroupStarted = false;
    m_nextMatchSetProvider->reset(rangeOf(m_firstGroup), data, camera);
}

bool GroupByBackgroundTypeMatchesProvider::next(MatchRange& out) {
    if (m_nextMatchSetProvider->next(out))
        return true;
    // Without this flag the second group would be restarted each time the wrapped provider ran
    // out, and the walk would not end.
    if (m_secondGroupStarted)
        return false;
    m_secondGroupStarted = true;
    m_nextMatchSetProvider->reset(rangeOf(m_secondGroup), *m_storedModelData, m_storedCamera);
    return m_nextMatchSetProvider->next(out);
}

MatchSetProvider* selectMatchSetProvider(MatchRange matches, const DetectionOptions& options,
                                         MatchSetProviders& providers, const CommonModelData& data,
                                         const Camera& camera) {
    MatchSetProvider* inner = nullptr;
    // Checked first, so a spherical model is grouped by bins whatever its match count. Both throws
    // come before a provider is changed.
    if (isSphericalModel(data)) {
        if (options.detectionGeometry == HomographyGeometry)
            throw std::runtime_error("homography should not be used with spherical models, use --focallength=?");
        if (options.multipleImageModelDetections)
            throw std::runtime_error(
                "multiple detections per image model pair not supported with spherical models, use "
                "--multipleimagemodeldetections=false");
        inner = &providers.sphericalMatches;
    } else if (options.useMatchSubsets && matches.size() > options.matchSubsetThreshold) {
        // The count compared here is taken before background filtering, so the wrapped provider
        // may receive fewer matches than the threshold.
        inner = &providers.matchSubsets;
    } else {
        inner = &providers.allMatchesInOneSet;
    }

    MatchSetProvider* outer = inner;
    // If every match has type 0, filtering would drop nothing and grouping would run the same
    // matches twice, so no wrapper is used.
    const bool anyBackground =
        std::any_of(matches.begin(), matches.end(), [](const PointFeatureMatch& m) { return m.backgroundType != 0; });
    if (anyBackground) {
        switch (options.backgroundTypeMode) {
        case 2:
            providers.groupByBackgroundType.m_nextMatchSetProvider = inner;
            outer = &providers.groupByBackgroundType;
            break;
        case 1:
        case 0:
            providers.singleBackgroundType.m_nextMatchSetProvider = inner;
            // Mode 1 drops type 1 and keeps 0 and 2; mode 0 drops type 2 and keeps 0 and 1.
            providers.singleBackgroundType.m_excludedType = options.backgroundTypeMode == 1 ? 1 : 2;
            outer = &providers.singleBackgroundType;
            break;
        default:
            break;
        }
    }
    // Must follow the chaining above, since a wrapper's reset passes its filtered matches straight
    // on to the inner provider.
    outer->reset(matches, data, camera);
    return outer;
}

// --- spatial subsets -------------------------------------------------------

void MatchSubsetProvider::reset(MatchRange matches, const CommonModelData& data, const Camera& camera) {
    m_matches = matches;
    m_camera = camera;
    const Point3f* corners = data.boundingBoxCorners;
    const float scale = static_cast<float>(data.modelScale);
    const float w = scale * (corners[1][0] - corners[0][0]);
    const float h = scale * (corners[3][1] - corners[0][1]);
    // Geometric mean of the box sides: 600 by 400 at scale 1 gives about 490, with a half diagonal
    // of about 361.
    m_meanSize = std::sqrt(w * h);
    m_modelScale = scale;
    m_halfDiagonal = std::sqrt((w / 2) * (w / 2) + (h / 2) * (h / 2));
    m_bandOffset = 2;
    m_maxScaleIndex = static_cast<int>(data.viewpointBins.size()) - 1;
    // Takes the principal point as the image centre, so cx = 319.5 gives a width of 639.
    m_imageWidth = static_cast<float>(2.0 * camera.cx);
    m_imageHeight = static_cast<float>(2.0 * camera.cy);
    // With 12 bins the walk starts at band 9, whose windows read scale indices 8 to 12.
    m_band = static_cast<int>(data.viewpointBins.size()) - 3;
    m_walking = false;
    m_finished = false;
    m_subset.clear();

    int smallest = m_maxScaleIndex;
    for (const PointFeatureMatch& m : matches)
        smallest = std::min(smallest, scaleIndexOf(m));
    // One grid for each index from the largest down to the smallest present, gaps included. With
    // 12 bins and a smallest index of 3 that is 11 - 3 + 1 = 9 grids, and grid k holds index 11 -
    // k.
    const int count = m_maxScaleIndex - smallest + 1;
    m_grids.resize(static_cast<size_t>(std::max(count, 0)));
    for (int k = 0; k < count; ++k) {
        ScaleGrid& grid = m_grids[k];
        grid.scaleIndex = m_maxScaleIndex - k;
        // Three scale indices halve the size, so index 9 gives 1/8.
        const float shrink = std::pow(0.5f, static_cast<float>(grid.scaleIndex) / 3.0f);
        const float cellSize = shrink * m_meanSize;
        // A value that is not finite cannot be converted to long, so it counts as zero and takes
        // the one-cell case.
        const long whole = std::isfinite(cellSize) ? static_cast<long>(cellSize) : 0;
        // Cells below one pixel would divide by zero: one cell covers the image.
        if (whole <= 0) {
            grid.columns = grid.rows = 1;
        } else {
            // A mean size of 490 at index 9 gives 61 whole pixels, so 639 / 61 + 1 = 11 columns,
            // each 639 / 11 = 58.1 pixels wide.
            grid.columns = static_cast<int>(static_cast<long>(m_imageWidth) / whole + 1);
            grid.rows = static_cast<int>(static_cast<long>(m_imageHeight) / whole + 1);
        }
        grid.cellWidth = m_imageWidth / static_cast<float>(grid.columns);
        grid.cellHeight = m_imageHeight / static_cast<float>(grid.rows);
        // The model's half diagonal in pixels at this scale, widened by about 2^(1/3), the ratio
        // between neighbouring scale indices.
        grid.reach = shrink * m_halfDiagonal * 1.2599f;
        grid.cells.resize(size_t(grid.columns) * grid.rows);
        // The grids are reused, and resize leaves the matches of the previous pair in cells that
        // remain.
        for (auto& cell : grid.cells)
            cell.clear();
    }
    const float fx = static_cast<float>(camera.fx), fy = static_cast<float>(camera.fy);
    const float cx = static_cast<float>(camera.cx), cy = static_cast<float>(camera.cy);
    for (const PointFeatureMatch& m : matches) {
        // Relies on no scale index exceeding m_maxScaleIndex; the low end is covered because
        // smallest came from these same matches.
        ScaleGrid& grid = m_grids[size_t(m_maxScaleIndex - scaleIndexOf(m))];
        const long px = std::lrint(cx + fx * m.imagePoint[0]);
        const long py = std::lrint(cy + fy * m.imagePoint[1]);
        // Points outside the image go to a border cell, so no match is lost. collect clamps the
        // same way and finds them there.
        const int column = std::clamp(static_cast<int>(static_cast<float>(px) / grid.cellWidth), 0, grid.columns - 1);
        const int row = std::clamp(static_cast<int>(static_cast<float>(py) / grid.cellHeight), 0, grid.rows - 1);
        grid.cells[size_t(row) * grid.columns + column].push_back(m);
    }
}

const MatchSubsetProvider::ScaleGrid* MatchSubsetProvider::gridOf(int scaleIndex) const {
    const int k = m_maxScaleIndex - scaleIndex;
    // Null for an index above the largest or below the smallest present; the first band asks for
    // one, such as 12 when there are 12 bins.
    if (k < 0 || k >= static_cast<int>(m_grids.size()))
        return nullptr;
    return &m_grids[size_t(k)];
}

namespace {

struct Corner {
    float x;
    float y;
};

// Picks the corner that bounds the window on the left as seen from an outside point, with y
// pointing down. A point right of the window and between its top and bottom gets (x1, y1), while
// rightmostCorner gives it (x1, y0). A point strictly inside matches no case and throws, so
// callers must handle inside points first.
Corner leftmostCorner(float x0, float x1, float y0, float y1, float x, float y) {
    if (y <= y1 && x >= x1)
        return {x1, y1};
    if (y <= y0 && x <= x1)
        return {x1, y0};
    if (y >= y0 && x <= x0)
        return {x0, y0};
    if (y >= y1 && x >= x0)
        return {x0, y1};
    std::cout << x0 << ", " << x1 << ", " << y0 << ", " << y1 << ", " << x << ", " << y << std::endl;
    throw std::runtime_error("getLeftmostCorner");
}

Corner rightmostCorner(float x0, float x1, float y0, float y1, float x, float y) {
    if (y >= y1 && x <= x1)
        return {x1, y1};
    if (y >= y0 && x >= x1)
        return {x1, y0};
    if (y <= y0 && x >= x0)
        return {x0, y0};
    if (y <= y1 && x <= x0)
        return {x0, y1};
    std::cout << x0 << ", " << x1 << ", " << y0 << ", " << y1 << ", " << x << ", " << y << std::endl;
    throw std::runtime_error("getRightmostCorner");
}

bool cornerAccepts(float dx, float dy, float px, float py, int side) {
    const float dot = dx * px + dy * py;
    // The squared cosine above 0.75 means within 30 degrees of the corner direction, which is
    // accepted on either side. The dot > 0 test keeps the square from accepting opposite
    // directions.
    if (dot > 0 && dot * dot > 0.75f * (dx * dx + dy * dy) * (px * px + py * py))
        return true;
    // Otherwise the sign of the cross product decides: side 1 accepts zero or negative, side 0
    // accepts positive.
    return int(dx * py > dy * px) != side;
}

} // namespace

// Gathers the matches whose feature lies in the window or whose model origin could lie there.
// Bounds are in normalized image coordinates.
void MatchSubsetProvider::collect(float x0, float x1, float y0, float y1) {
    const float fx = static_cast<float>(m_camera.fx), fy = static_cast<float>(m_camera.fy);
    const float cx = static_cast<float>(m_camera.cx), cy = static_cast<float>(m_camera.cy);
    const float ratio = m_modelScale / fx;
    // Bands are three apart but five indices are read, so neighbouring bands overlap: band 9 reads
    // 8 to 12 and band 6 reads 5 to 9.
    for (int t = m_band - 1; t <= m_band + 3; ++t) {
        const ScaleGrid* grid = gridOf(t);
        if (!grid)
            continue;
        const long reach = static_cast<long>(grid->reach);
        auto cellIndex = [](long pixel, float cell, int count) {
            return std::clamp(static_cast<int>(static_cast<float>(pixel) / cell), 0, count - 1);
        };
        // The cell range is widened by the reach, so features outside the window whose model
        // origin may be inside are visited too.
        const int c0 = cellIndex(std::lrint(fx * x0 + cx) - reach, grid->cellWidth, grid->columns);
        const int c1 = cellIndex(std::lrint(fx * x1 + cx) + reach, grid->cellWidth, grid->columns);
        const int r0 = cellIndex(std::lrint(fy * y0 + cy) - reach, grid->cellHeight, grid->rows);
        const int r1 = cellIndex(std::lrint(fy * y1 + cy) + reach, grid->cellHeight, grid->rows);
        const float limit = ratio * 1.2599f / std::pow(2.0f, static_cast<float>(t) / 3.0f);
        for (int row = r0; row <= r1; ++row) {
            for (int column = c0; column <= c1; ++column) {
                for (const PointFeatureMatch& m : grid->cells[size_t(row) * grid->columns + column]) {
                    if (scaleIndexOf(m) != t)
                        continue;
                    const float x = m.imagePoint[0], y = m.imagePoint[1];
                    // Both edges are inclusive, so a match on a shared edge enters both windows.
                    if (x0 <= x && x <= x1 && y0 <= y && y <= y1) {
                        m_subset.push_back(m);
                        continue;
                    }
                    const float dx = (x >= x0 && x <= x1) ? 0.0f : std::min(std::fabs(x - x0), std::fabs(x - x1));
                    const float dy = (y >= y0 && y <= y1) ? 0.0f : std::min(std::fabs(y - y0), std::fabs(y - y1));
                    const float modelDistance2 = m.modelPoint[0] * m.modelPoint[0] + m.modelPoint[1] * m.modelPoint[1] +
                                                 m.modelPoint[2] * m.modelPoint[2];
                    // Compares squares to avoid a root. The negated form also rejects NaN, and a
                    // model point at the origin never passes from outside.
                    if (!(dx * dx + dy * dy < limit * limit * modelDistance2))
                        continue;
                    // Turns the model point by the rotation between model and image, giving the
                    // direction from the model origin to the feature. It must fall between the
                    // directions from the two bounding corners.
                    const float angle = m.imageOrientation - m.modelOrientation;
                    const float c = std::cos(angle), s = std::sin(angle);
                    const float dirX = c * m.modelPoint[0] - s * m.modelPoint[1];
                    const float dirY = s * m.modelPoint[0] + c * m.modelPoint[1];
                    const Corner left = leftmostCorner(x0, x1, y0, y1, x, y);
                    const Corner right = rightmostCorner(x0, x1, y0, y1, x, y);
                    if (cornerAccepts(dirX, dirY, x - left.x, y - left.y, 1) &&
                        cornerAccepts(dirX, dirY, x - right.x, y - right.y, 0))
                        m_subset.push_back(m);
                }
            }
        }
    }
    std::stable_sort(m_subset.begin(), m_subset.end(), [](const PointFeatureMatch& a, const PointFeatureMatch& b) {
        return a.pyramidLevel < b.pyramidLevel;
    });
}

bool MatchSubsetProvider::next(MatchRange& out) {
    m_subset.clear();
    out = MatchRange();
    // Unlike AllMatchesInOneSet, an empty input yields no set at all.
    if (m_finished || m_matches.empty())
        return false;
    if (m_walking) {
        // Advances by column, then row; after the last window the band drops by three and the
        // block below plans new windows.
        if (++m_column == m_columns) {
            m_column = 0;
            if (++m_row == m_rows) {
                m_walking = false;
                m_band -= 3;
            }
        }
    }
    if (!m_walking) {
        // Each drop of three bands doubles the second term, so for a model of positive size the
        // windows finally outgrow the image and the walk ends. For size 13000, band 9 gives 322,
        // raised to 400, and band 6 gives 645.
        const float window = std::max(
            400.0f, m_meanSize / (4.0f * std::pow(2.0f, static_cast<float>(m_bandOffset + 2 * m_band) / 6.0f)));
        m_columns = static_cast<int>(m_imageWidth / window) + 1;
        m_rows = static_cast<int>(m_imageHeight / window) + 1;
        m_column = m_row = 0;
        m_walking = true;
    }
    if (m_columns == 1 && m_rows == 1) {
        m_finished = true;
        // Reads the original matches, not the grids, so input order is kept and every lower scale
        // index is included in this last set.
        for (const PointFeatureMatch& m : m_matches)
            if (scaleIndexOf(m) <= m_band + 3)
                m_subset.push_back(m);
        out = rangeOf(m_subset);
        return true;
    }
    const double fx = m_camera.fx, fy = m_camera.fy;
    // The windows divide the image evenly: 639 / (600 * 2) = 0.5325 wide, starting at -319.5 / 600
    // = -0.5325.
    const float wn = static_cast<float>(m_imageWidth / (fx * m_columns));
    const float hn = static_cast<float>(m_imageHeight / (fy * m_rows));
    const float x0 = static_cast<float>(m_column * wn - m_camera.cx / fx);
    const float y0 = static_cast<float>(m_row * hn - m_camera.cy / fy);
    collect(x0, x0 + wn, y0, y0 + hn);
    out = rangeOf(m_subset);
    return true;
}

} // namespace orvanta::vision::tracking
