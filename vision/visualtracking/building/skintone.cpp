/*
 * Builds a table of skin-tone weights over Cb and Cr from a few sampled rows and one sampled
 * column. MonotoneCurve turns each set of samples into a smooth curve; buildTable multiplies the
 * column's value at a Cr by a row shape blended between the known rows. skinToneTable does this on
 * first use and hands out the same table afterwards.
 */
#include "vision/visualtracking/building/skintone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace orvanta::vision::tracking {

namespace {

struct Node {
    double at;
    double value;
};

// Monotone piecewise-cubic (Fritsch-Carlson) interpolation: smooth, exact at
// the nodes and free of overshoot between them.
class MonotoneCurve {
public:
    // Needs at least two nodes with strictly rising positions, or the secants divide by zero.
    // m_slopes is sized from m_nodes, not from the moved-from argument, so m_nodes must stay
    // declared first.
    explicit MonotoneCurve(std::vector<Node> nodes) : m_nodes(std::move(nodes)), m_slopes(m_nodes.size()) {
        const size_t n = m_nodes.size();
        std::vector<double> secant(n - 1);
        for (size_t i = 0; i + 1 < n; ++i)
            secant[i] = (m_nodes[i + 1].value - m_nodes[i].value) / (m_nodes[i + 1].at - m_nodes[i].at);
        m_slopes[0] = secant[0];
        m_slopes[n - 1] = secant[n - 2];
        for (size_t i = 1; i + 1 < n; ++i) {
            // A turning point or flat stretch gets slope 0, which prevents overshoot and keeps
            // zero secants out of the divisions below.
            if (secant[i - 1] * secant[i] <= 0) {
                m_slopes[i] = 0;
                continue;
            }
            const double h0 = m_nodes[i].at - m_nodes[i - 1].at, h1 = m_nodes[i + 1].at - m_nodes[i].at;
            const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
            // Weighted harmonic mean, drawn towards the gentler side: secants 1 and 3 at equal
            // spacing give 1.5, not 2.
            m_slopes[i] = (w0 + w1) / (w0 / secant[i - 1] + w1 / secant[i]);
        }
    }

    double operator()(double x) const {
        if (x <= m_nodes.front().at)
            return m_nodes.front().value;
        if (x >= m_nodes.back().at)
            return m_nodes.back().value;
        size_t i = 0;
        // Ends before the last node because larger x has already returned. An x on a node is
        // evaluated at t = 1 of the segment before it, giving the node's value.
        while (m_nodes[i + 1].at < x)
            ++i;
        const double h = m_nodes[i + 1].at - m_nodes[i].at, t = (x - m_nodes[i].at) / h;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * m_nodes[i].value + (t3 - 2 * t2 + t) * h * m_slopes[i] +
               (-2 * t3 + 3 * t2) * m_nodes[i + 1].value + (t3 - t2) * h * m_slopes[i + 1];
    }

private:
    std::vector<Node> m_nodes;
    std::vector<double> m_slopes;
};

// Every sixth column from Cb 62 of three rows, and every sixth row from
// Cr 110 of the column Cb 109.
constexpr int kRowCr[3] = {146, 152, 155};
constexpr int kRowSamples[3][15] = {
    {0, 0, 2, 7, 18, 46, 106, 175, 230, 213, 135, 64, 23, 7, 2},
    {0, 0, 4, 12, 35, 75, 143, 237, 253, 204, 118, 53, 19, 6, 2},
    {0, 2, 5, 16, 42, 87, 175, 238, 251, 188, 104, 46, 15, 5, 0},
};
constexpr int kColumnCb = 109;
constexpr int kColumnSamples[15] = {0, 4, 12, 35, 71, 144, 226, 253, 243, 173, 95, 36, 12, 4, 0};
constexpr int kPeakCr = 155;

std::array<uint8_t, kSkinToneTableSize * kSkinToneTableSize> buildTable() {
    const int maxCb = kSkinToneMinCb + kSkinToneTableSize - 1, maxCr = kSkinToneMinCr + kSkinToneTableSize - 1;
    // The column through the peak.
    std::vector<Node> columnNodes;
    for (int k = 0; k < 15; ++k) {
        const int cr = kSkinToneMinCr + 6 * k;
        columnNodes.push_back({double(cr), double(kColumnSamples[k])});
        // Inserts the peak between the samples at Cr 152 and 158, keeping the nodes in order. The
        // strict comparisons avoid a duplicate if a sample fell on the peak itself.
        if (cr < kPeakCr && cr + 6 > kPeakCr)
            columnNodes.push_back({double(kPeakCr), 255.0});
    }
    // The table size must exceed 85, so that this node lies beyond the last sample at offset 84.
    columnNodes.push_back({double(maxCr), 0.0});
    const MonotoneCurve column(columnNodes);

    // The three known rows, each passing through the column's value at Cb
    // 109, and their shapes (value over the column's value).
    std::vector<MonotoneCurve> rows;
    for (int r = 0; r < 3; ++r) {
        std::vector<Node> nodes;
        for (int k = 0; k < 15; ++k) {
            const int cb = kSkinToneMinCb + 6 * k;
            nodes.push_back({double(cb), double(kRowSamples[r][k])});
            if (cb < kColumnCb && cb + 6 > kColumnCb)
                nodes.push_back({double(kColumnCb), column(kRowCr[r])});
        }
        nodes.push_back({double(maxCb), double(kRowSamples[r][14])});
        rows.emplace_back(nodes);
    }
    // Equals 1 at Cb 109, so the product below reproduces the sampled column there and each known
    // row at its own Cr: 253 * (237 / 253) = 237 at Cb 104, Cr 152.
    auto shape = [&](int r, int cb) { return rows[size_t(r)](cb) / column(kRowCr[r]); };

    std::array<uint8_t, kSkinToneTableSize * kSkinToneTableSize> table{};
    for (int cr = kSkinToneMinCr; cr <= maxCr; ++cr)
        for (int cb = kSkinToneMinCb; cb <= maxCb; ++cb) {
            double s;
            if (cr <= kRowCr[0]) {
                s = shape(0, cb);
            } else if (cr >= kRowCr[2]) {
                s = shape(2, cb);
            } else {
                // Cr 149 blends rows 0 and 1 with t = 0.5; Cr 153 blends rows 1 and 2 with t =
                // 1/3.
                const int r = cr < kRowCr[1] ? 0 : 1;
                const double t = double(cr - kRowCr[r]) / (kRowCr[r + 1] - kRowCr[r]);
                s = (1 - t) * shape(r, cb) + t * shape(r + 1, cb);
            }
            const long v = std::lround(column(cr) * s);
            // Reserves 255 for the peak alone. At Cr 154 the column reaches about 254.7, which
            // rounds to 255 and is held at 254.
            const bool peak = cb == kColumnCb && cr == kPeakCr;
            table[size_t(cr - kSkinToneMinCr) * kSkinToneTableSize + size_t(cb - kSkinToneMinCb)] =
                uint8_t(peak ? 255 : std::clamp(v, 0L, 254L));
        }
    return table;
}

} // namespace

// Rows run over Cr and columns over Cb, both from their minimum. The static is initialised once,
// even with concurrent first calls, and the pointer stays valid until the program's statics are
// destroyed.
const uint8_t* skinToneTable() {
    static const std::array<uint8_t, kSkinToneTableSize* kSkinToneTableSize> table = buildTable();
    return table.data();
}

} // namespace orvanta::vision::tracking
