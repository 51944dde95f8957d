// The check that every index of a scene file points inside its list and that
// every size the renderer, the pose and the morph blend will rely on holds.
// The reader runs it before it hands a scene on, so none of them has to test
// file data again.

#include <cmath>
#include <vector>

#include "core/graphics/scenefile.h"

namespace orvanta::graphics::serializer {

namespace {

// Indices of the node hierarchy and skins are 32-bit in the file; these are
// limits no sensible model comes near, and they keep the renderer's palettes
// and the GL index type (16-bit) honest.
constexpr uint32_t kMaxVertices = 65536;
constexpr uint32_t kMaxJoints = 1024;
constexpr size_t kMaxShaderSourceBytes = 64 * 1024;
// The group size divides the weight count only; how many floats each weight scales follows from
// the length of targetData in checkMorph.
constexpr uint32_t kMorphWeightGroup = 12;

[[noreturn]] void indexOutOfRange() { throw Exception("Invalid serialization (index out of range)"); }

void require(bool condition) {
    if (!condition)
        indexOutOfRange();
}

// Takes signed and unsigned indices alike. A list of three accepts 0 to 2, an empty list accepts
// nothing, and the -1 of an unset field is refused, so callers that allow -1 test for it first.
template <typename Index, typename List> bool inside(Index index, const List& list) {
    return index >= 0 && static_cast<uint64_t>(index) < list.size();
}

// An attribute must end within its vertex: offset 12 with 3 components ends at 12 + 4 * 3 = 24,
// which fits a stride of 24 and fails one of 20. The sum is taken in 64 bits because a large
// 32-bit offset could otherwise wrap to a small value and pass.
void checkInputs(const std::vector<VertexInput>& inputs, uint32_t stride) {
    for (const VertexInput& input : inputs)
        require(input.components >= 1 && input.components <= 4 &&
                uint64_t(input.offset) + 4ull * input.components <= stride);
}

// With each attribute inside the stride and the data at least vertexCount strides long, a read of
// any vertex below vertexCount stays in the buffer; spare bytes at the end are accepted. The
// product needs 64 bits: 65536 vertices of stride 65536 make 2^32, which is 0 in 32 bits.
void checkStream(const std::vector<VertexInput>& inputs, const std::vector<uint8_t>& data, uint32_t vertexCount,
                 uint32_t stride) {
    checkInputs(inputs, stride);
    require(data.size() >= uint64_t(vertexCount) * stride);
}

void checkIndices(const std::vector<uint16_t>& indices, uint32_t vertexCount) {
    for (uint16_t index : indices)
        require(index < vertexCount);
}

// The vertex limit matches the 16-bit indices: 65535 is the highest index, so 65536 vertices are
// the most that they can address. With no vertices the index list must be empty too.
void checkGeometry(const Geometry& geometry) {
    require(geometry.vertexCount <= kMaxVertices);
    checkStream(geometry.inputs, geometry.vertexData, geometry.vertexCount, geometry.stride);
    checkIndices(geometry.indices, geometry.vertexCount);
}

// Checks the controller against its geometry. For example, 12 weights and 96 target floats give 96
// / 12 = 8 blended floats, which is two vertices at a dynamic stride of 16 bytes. The gather list
// {0, 1, 1} then needs exactly 3 * 16 = 48 bytes of dynamic data, and an entry of 2 would throw.
void checkMorph(const MorphController& morph) {
    require(morph.morphGeometry != nullptr);
    const MorphGeometry& geometry = *morph.morphGeometry;
    require(geometry.vertexCount <= kMaxVertices);
    checkStream(geometry.staticInputs, geometry.staticData, geometry.vertexCount, geometry.staticStride);
    checkStream(geometry.dynamicInputs, geometry.dynamicData, geometry.vertexCount, geometry.dynamicStride);
    checkIndices(geometry.indices, geometry.vertexCount);

    // Twelve weights at a time over runs of four floats.
    const size_t weights = morph.weights.size();
    // The test for zero comes first because targetData.size() % weights and the division below
    // would otherwise divide by zero.
    require(weights > 0 && weights % kMorphWeightGroup == 0 && morph.targetData.size() % weights == 0);
    const size_t blendedFloats = morph.targetData.size() / weights;
    require(blendedFloats % 4 == 0);

    // The gather copies whole blended vertices into the dynamic stream and
    // fills it exactly.
    const uint64_t stride = geometry.dynamicStride;
    require(stride > 0 && stride % sizeof(float) == 0);
    require(geometry.extraValues.size() * stride == geometry.dynamicData.size());
    // The end of the blended vertex is compared, not its start, so that the whole stride can be
    // copied; widening before adding 1 keeps the largest 32-bit index from wrapping to 0.
    for (uint32_t vertex : geometry.extraValues)
        require((uint64_t(vertex) + 1) * stride <= blendedFloats * sizeof(float));
}

// The morph controller that an element's weights animate, if any.
const MorphController* morphOf(const SceneElement& element) {
    // Skins outrank the controller: once an element has any, only the first skin's morph counts,
    // and a null there is returned even if the controller has a morph.
    if (!element.skins.empty())
        return element.skins.front()->morph.get();
    if (element.controller)
        return element.controller->morph.get();
    return nullptr;
}

void checkElement(const SceneElement& element, const Scene& scene, const Skeleton& skeleton) {
    const Effect& effect = element.material.effect;
    require(inside(effect.programIndex, scene.programs));
    require(effect.texcoordAttributes.size() == effect.texcoordSets.size());
    require(effect.samplerUniforms.size() == effect.textureImages.size());
    for (uint32_t image : effect.textureImages)
        require(inside(image, scene.images));
    for (const ColourOrTexture* value : {&effect.emission, &effect.ambient, &effect.diffuse, &effect.specular,
                                         &effect.reflective, &effect.transparent})
        require(value->textureIndex < 0 || inside(value->textureIndex, scene.images));
    require(effect.jointCount <= kMaxJoints);
    // Both node indices default to 0, so even an element without skins needs a skeleton of at
    // least one node.
    require(inside(element.nodeIndex, skeleton.nodes));
    require(inside(element.skeletonRootNode, skeleton.nodes));

    if (element.geometry)
        checkGeometry(*element.geometry);
    if (element.controller) {
        if (element.controller->morph)
            checkMorph(*element.controller->morph);
        if (element.controller->skin)
            require(element.controller->skin->geometry || element.controller->skin->morph);
    }

    // Every skin draws either its own geometry or, when the first skin is
    // morphed, its own morph geometry; its joints fit the effect's palette.
    const bool morphedSkins = !element.skins.empty() && element.skins.front()->morph;
    for (const auto& skin : element.skins) {
        require(skin != nullptr);
        if (morphedSkins) {
            require(skin->morph != nullptr);
            checkMorph(*skin->morph);
        } else {
            require(skin->geometry != nullptr);
            checkGeometry(*skin->geometry);
        }
        // Joint k pairs with matrix k. An effect with jointCount 0 accepts only skins without
        // joints, and one with 30 refuses a skin of 31.
        require(skin->jointNodes.size() == skin->inverseBindMatrices.size() &&
                skin->jointNodes.size() <= effect.jointCount);
        for (uint32_t node : skin->jointNodes)
            require(inside(node, skeleton.nodes));
    }

    // Something must be drawable.
    require(element.geometry || !element.skins.empty() || (element.controller && element.controller->morph));
}

// -1 is the one negative link accepted, and it means none; an empty skeleton passes with root -1.
// The links of all nodes are range-checked first because the walk at the end follows them without
// testing again.
void checkSkeleton(const Skeleton& skeleton) {
    require(skeleton.rootNode == -1 || inside(skeleton.rootNode, skeleton.nodes));
    for (const SkeletonNode& node : skeleton.nodes) {
        require(node.nextSibling == -1 || inside(node.nextSibling, skeleton.nodes));
        require(node.firstChild == -1 || inside(node.firstChild, skeleton.nodes));
        const TransformStack& stack = node.transforms;
        // Slots 1 to 4 are indexed by step kind and slot 0 stays unused. Steps {3, 2, 2, 4} count
        // one translation, two rotations and one scale, and each list must be at least that long;
        // kinds outside 1 to 4 are not counted.
        size_t used[5] = {0, 0, 0, 0, 0};
        for (uint32_t kind : stack.steps)
            if (kind >= kMatrixStep && kind <= kScaleStep)
                ++used[kind];
        require(used[kMatrixStep] <= stack.matrices.size() && used[kRotationStep] <= stack.rotations.size() &&
                used[kTranslationStep] <= stack.translations.size() && used[kScaleStep] <= stack.scales.size());
    }
    // The links from the root must form a tree: no node reached twice.
    if (skeleton.rootNode < 0)
        return;
    std::vector<bool> visited(skeleton.nodes.size(), false);
    std::vector<int32_t> pending = {skeleton.rootNode};
    while (!pending.empty()) {
        const int32_t index = pending.back();
        pending.pop_back();
        // Catches loops as well as shared children: if node 0 has first child 1 and node 1 has
        // next sibling 0, node 0 comes up a second time and throws, where a walk without this test
        // would never end.
        require(!visited[size_t(index)]);
        visited[size_t(index)] = true;
        const SkeletonNode& node = skeleton.nodes[size_t(index)];
        if (node.nextSibling >= 0)
            pending.push_back(node.nextSibling);
        if (node.firstChild >= 0)
            pending.push_back(node.firstChild);
    }
}

enum class ValueKind { None, Float, Vector, Matrix };

// The first non-empty list decides, in the order matrix, vector, float, and the others are
// ignored: two vectors and five floats give Vector with count 2. None comes with count 0.
ValueKind valueKindOf(const AnimationChannel& channel, size_t& count) {
    if (!channel.matrixValues.empty()) {
        count = channel.matrixValues.size();
        return ValueKind::Matrix;
    }
    if (!channel.vectorValues.empty()) {
        count = channel.vectorValues.size();
        return ValueKind::Vector;
    }
    count = channel.floatValues.size();
    return count ? ValueKind::Float : ValueKind::None;
}

// What a channel's values must be so that the animation player's spline
// lists stay in step with the channels it walks.
ValueKind expectedValueKind(const AnimationChannel& channel, const VisualScene& visualScene) {
    const Skeleton& skeleton = visualScene.skeleton;
    switch (channel.kind) {
    case kMorphWeightChannel: {
        require(inside(channel.morphElement, visualScene.elements));
        const MorphController* morph = morphOf(visualScene.elements[size_t(channel.morphElement)]);
        require(morph != nullptr && inside(channel.morphWeight, morph->weights));
        return ValueKind::Float;
    }
    case kNodeOpacityChannel:
        require(inside(channel.node, skeleton.nodes));
        return ValueKind::Float;
    case kTransformStepChannel: {
        require(inside(channel.node, skeleton.nodes));
        const TransformStack& stack = skeleton.nodes[size_t(channel.node)].transforms;
        require(inside(channel.step, stack.steps));
        switch (stack.steps[size_t(channel.step)]) {
        case kMatrixStep:
            require(inside(channel.stepEntry, stack.matrices));
            return ValueKind::Matrix;
        case kRotationStep:
            require(inside(channel.stepEntry, stack.rotations));
            return ValueKind::Float;
        case kTranslationStep:
        case kScaleStep: {
            const auto& list =
                stack.steps[size_t(channel.step)] == kTranslationStep ? stack.translations : stack.scales;
            require(inside(channel.stepEntry, list));
            require(channel.component >= -1 && channel.component <= 2);
            return channel.component == -1 ? ValueKind::Vector : ValueKind::Float;
        }
        default:
            indexOutOfRange();
        }
    }
    default:
        indexOutOfRange();
    }
}

void checkChannel(const AnimationChannel& channel, const VisualScene& visualScene) {
    // A channel without a target drives nothing and builds nothing.
    if (channel.node < 0 && channel.kind != kMorphWeightChannel)
        return;
    size_t values = 0;
    const ValueKind kind = valueKindOf(channel, values);
    if (channel.times.empty() && kind == ValueKind::None)
        return;
    // Keys, flags and values come one per key.
    require(!channel.times.empty() && channel.interpolations.size() == channel.times.size() &&
            values == channel.times.size());
    for (float time : channel.times)
        require(std::isfinite(time));
    // expectedValueKind also checks the channel's target indices, so this comparison is what
    // rejects a channel pointing at a missing node, step or weight.
    require(kind == expectedValueKind(channel, visualScene));
}

} // namespace

// Stops at the first violation by throwing and changes nothing in the file. Elements are checked
// before the animation channels because a weight channel looks up its morph controller through an
// element.
void validateSceneFile(const SceneFile& file) {
    require(file.scene != nullptr && file.scene->visualScene != nullptr);
    const Scene& scene = *file.scene;
    const VisualScene& visualScene = *scene.visualScene;

    for (const auto* sources : {&scene.vertexShaderSources, &scene.fragmentShaderSources})
        for (const std::string& source : *sources)
            if (source.size() > kMaxShaderSourceBytes)
                throw Exception("Invalid serialization (shader source too long)");
    for (const auto& slot : scene.programs)
        for (const ShaderProgramRef& program : slot)
            require(inside(program.vertexShader, scene.vertexShaderSources) &&
                    inside(program.fragmentShader, scene.fragmentShaderSources));

    checkSkeleton(visualScene.skeleton);
    for (const SceneElement& element : visualScene.elements)
        checkElement(element, scene, visualScene.skeleton);
    for (const LightInstance& light : visualScene.lights)
        require(light.light != nullptr && inside(light.nodeIndex, visualScene.skeleton.nodes));
    for (const AnimationClip& clip : file.animations.clips)
        for (const AnimationChannel& channel : clip.channels)
            checkChannel(channel, visualScene);
}

} // namespace orvanta::graphics::serializer
