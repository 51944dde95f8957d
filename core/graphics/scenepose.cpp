/*
 * Turns animated scene values into matrices, opacities and vertices in two independent passes. The
 * pose pass builds each node's local matrix from its transform steps and multiplies it onto the
 * parent's world matrix, so parents must be finished before their children. The morph pass first
 * mixes the targets into one blended array, then copies chosen vertices from it into the dynamic
 * stream, so blending has to come before gathering.
 */
#include "core/graphics/scenepose.h"

#include <emmintrin.h>

#include <cstring>

#include "vision/numerics/matrixblockhelpers.h"
#include "vision/numerics/so3.h"

namespace orvanta::graphics::render {

namespace {

// Also fixes how target data is interleaved: for each run of four floats, twelve targets lie side
// by side. Changing it requires data laid out to match.
constexpr size_t kWeightGroup = 12;

Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 c;
    numerics::multiplyMatrix4x4(a.data(), b.data(), c.data());
    return c;
}

Matrix4 rotationMatrix(const AxisAngle& rotation) {
    // Axis times angle, then times pi, then times 1/180, in single precision:
    // a longer axis scales the angle.
    numerics::Vector<3, float> w;
    for (int i = 0; i < 3; ++i)
        w[i] = rotation.axis[i] * rotation.angle * 3.1415927f * 0.0055555557f;
    const auto R = numerics::SO3<float>::exp(w).m_matrix;
    // The fourth row and column stay those of the identity, so the rotation adds no translation.
    Matrix4 m = Matrix4::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = R[r][c];
    return m;
}

} // namespace

Matrix4 computeLocalMatrix(const TransformStack& stack) {
    Matrix4 local = Matrix4::identity();
    // One read position per step kind, indexed by the kind itself. Two rotation steps therefore
    // take rotations 0 and 1, whatever other steps stand between them.
    size_t next[5] = {0, 0, 0, 0, 0};
    for (uint32_t kind : stack.steps) {
        Matrix4 step = Matrix4::identity();
        switch (kind) {
        case kMatrixStep:
            step = stack.matrices[next[kind]++];
            break;
        case kRotationStep:
            step = rotationMatrix(stack.rotations[next[kind]++]);
            break;
        case kTranslationStep: {
            const Vector3& t = stack.translations[next[kind]++];
            for (int i = 0; i < 3; ++i)
                step[i][3] = t[i];
            break;
        }
        case kScaleStep: {
            const Vector3& s = stack.scales[next[kind]++];
            for (int i = 0; i < 3; ++i)
                step[i][i] = s[i];
            break;
        }
        default:
            // Leaves the switch and skips the multiply, so an unknown kind consumes no list entry.
            continue;
        }
        // Multiplying on the right makes the last step the first to act on a point.
        local = multiply(local, step);
    }
    return local;
}

void computePose(std::vector<Matrix4>& worldMatrices, std::vector<float>& opacities, const Skeleton& skeleton) {
    worldMatrices.resize(skeleton.nodes.size());
    opacities.resize(skeleton.nodes.size());
    // Depth first from the root: `above` holds the nodes over the current
    // level; a level ends at a link of -1 and the walk goes on with the
    // sibling of the node above.
    std::vector<int32_t> above;
    int32_t current = skeleton.rootNode;
    for (;;) {
        if (current >= 0) {
            const SkeletonNode& node = skeleton.nodes[size_t(current)];
            const Matrix4 local = computeLocalMatrix(node.transforms);
            // Also true for siblings of the root, which take the global matrix and inherit no
            // opacity.
            if (above.empty()) {
                opacities[size_t(current)] = node.opacity;
                worldMatrices[size_t(current)] = multiply(skeleton.globalMatrix, local);
            } else {
                const size_t parent = size_t(above.back());
                opacities[size_t(current)] = node.opacity * opacities[parent];
                worldMatrices[size_t(current)] = multiply(worldMatrices[parent], local);
            }
            above.push_back(current);
            current = node.firstChild;
            continue;
        }
        if (above.empty())
            return;
        // The sibling link is read before the pop, while the finished node is still on top.
        current = skeleton.nodes[size_t(above.back())].nextSibling;
        above.pop_back();
    }
}

void blendMorphTargets(std::vector<float>& blended, std::vector<float>& weights, const std::vector<float>& targetData) {
    const size_t targets = weights.size();
    // With 96 floats and 12 targets, each target supplies 8 blended floats.
    if (blended.empty())
        blended.resize(targetData.size() / targets);
    float base = 1.0f;
    for (size_t k = 1; k < targets; ++k)
        base -= weights[k];
    weights[0] = base;

    // Every group adds to the sums of the previous one, so they must start at zero.
    std::fill(blended.begin(), blended.end(), 0.0f);
    const size_t runs = blended.size() / 4;
    const float* data = targetData.data();
    for (size_t group = 0; group < targets / kWeightGroup; ++group) {
        __m128 w[kWeightGroup];
        for (size_t k = 0; k < kWeightGroup; ++k)
            w[k] = _mm_set1_ps(weights[group * kWeightGroup + k]);
        // `data` is never reset: it moves through twelve targets per run, all runs of a group,
        // then the next group.
        for (size_t run = 0; run < runs; ++run) {
            __m128 sum = _mm_loadu_ps(&blended[4 * run]);
            for (size_t k = 0; k < kWeightGroup; ++k, data += 4)
                sum = _mm_add_ps(sum, _mm_mul_ps(w[k], _mm_loadu_ps(data)));
            _mm_storeu_ps(&blended[4 * run], sum);
        }
    }
}

void gatherMorphedVertices(MorphGeometry& geometry, const std::vector<float>& blended) {
    const size_t stride = geometry.dynamicStride;
    const auto* source = reinterpret_cast<const uint8_t*>(blended.data());
    uint8_t* destination = geometry.dynamicData.data();
    // Entries may repeat or reorder vertices; the destination simply advances one stride per
    // entry.
    for (uint32_t vertex : geometry.extraValues) {
        std::memcpy(destination, source + size_t(vertex) * stride, stride);
        destination += stride;
    }
}

void applyMorphs(VisualScene& visualScene) {
    for (SceneElement& element : visualScene.elements) {
        if (element.controller && element.controller->morph) {
            MorphController& morph = *element.controller->morph;
            blendMorphTargets(morph.blended, morph.weights, morph.targetData);
            gatherMorphedVertices(*morph.morphGeometry, morph.blended);
        } else if (!element.skins.empty() && element.skins.front()->morph) {
            MorphController& first = *element.skins.front()->morph;
            blendMorphTargets(first.blended, first.weights, first.targetData);
            // All skins gather from the first skin's blend, so the targets are mixed once per
            // element.
            for (const auto& skin : element.skins)
                gatherMorphedVertices(*skin->morph->morphGeometry, first.blended);
        }
    }
}

} // namespace orvanta::graphics::render
