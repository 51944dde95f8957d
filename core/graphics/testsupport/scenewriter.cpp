/*
 * Serialises an in-memory scene into a binary scene file and builds small ready-made scenes to
 * feed it. writeSceneFile has writeBody lay out the scale, the scene and the animations through
 * one ByteWriter, then wrapBody compresses the result and puts a header in front. The layout is
 * positional: fields carry no names, so the order of the write calls is the format and a reader
 * must follow the same order. Optional parts are added as tagged chunks between a record's fixed
 * fields and its end() call. The scene builders return SceneFile values that callers can alter
 * further before writing them.
 */
#include "core/graphics/testsupport/scenewriter.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvanta::graphics::testsupport {

// Copies the bytes as they lie in memory, with no length or padding. A reader has to know the size
// from fields written earlier, as it does for image rows.
void ByteWriter::raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
}

// The length comes first and counts bytes, and no terminator is stored, so "root" becomes the
// number 4 and four characters. An empty string is just a zero length.
void ByteWriter::str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
}

void ByteWriter::strList(const std::vector<std::string>& list) {
    u32(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list)
        str(s);
}

void ByteWriter::vec3(const Vector3& v) {
    for (int i = 0; i < 3; ++i)
        f32(v[i]);
}

// Elements go out row by row. The matrices built below keep their translation in the last column,
// so the x offset m[0][3] is the fourth float of the sixteen.
void ByteWriter::mat4(const Matrix4& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            f32(m[r][c]);
}

// The size precedes the payload and must be known before the first payload byte is written. That
// is why callers fill a separate ByteWriter first and then pass its bytes here.
void ByteWriter::chunk(uint8_t tag, const std::vector<uint8_t>& payload) {
    u8(tag);
    u32(static_cast<uint32_t>(payload.size()));
    append(payload);
}

namespace {

void vec3Array(ByteWriter& out, const std::vector<Vector3>& values) {
    out.u32(static_cast<uint32_t>(values.size()));
    for (const Vector3& v : values)
        out.vec3(v);
}

void mat4Array(ByteWriter& out, const std::vector<Matrix4>& values) {
    out.u32(static_cast<uint32_t>(values.size()));
    for (const Matrix4& m : values)
        out.mat4(m);
}

// Each input is a record of its own, closed by its own end() inside the loop. Moving that call
// behind the loop would change the layout for every list that isn't exactly one entry long.
void writeVertexInputs(ByteWriter& out, const std::vector<VertexInput>& inputs) {
    out.u32(static_cast<uint32_t>(inputs.size()));
    for (const VertexInput& input : inputs) {
        out.u32(input.offset);
        out.u32(input.extraValue);
        out.u32(input.components);
        out.str(input.semantic);
        out.end();
    }
}

// Keeps two vertex streams apart: static inputs pair with staticData and staticStride, dynamic
// ones with dynamicData and dynamicStride. Both streams share the one vertexCount and index list,
// so vertex i must mean the same corner in both.
void writeMorphGeometry(ByteWriter& out, const MorphGeometry& geometry) {
    writeVertexInputs(out, geometry.staticInputs);
    writeVertexInputs(out, geometry.dynamicInputs);
    out.podArray(geometry.staticData);
    out.podArray(geometry.dynamicData);
    out.podArray(geometry.indices);
    out.podArray(geometry.extraValues);
    out.u32(geometry.vertexCount);
    out.u32(geometry.staticStride);
    out.u32(geometry.dynamicStride);
    out.end();
}

// The sign of textureIndex selects the layout. Zero or above is followed by the texture name
// alone; a negative index is followed by the colour's floats and the uniform name. A colour set
// beside a valid texture index is therefore not stored.
void writeColourOrTexture(ByteWriter& out, const ColourOrTexture& value) {
    out.i32(value.textureIndex);
    if (value.textureIndex >= 0) {
        out.str(value.textureName);
        return;
    }
    for (float c : value.colour)
        out.f32(c);
    out.str(value.uniform);
}

void writeEffectFloat(ByteWriter& out, const EffectFloat& value) {
    out.f32(value.value);
    out.str(value.uniform);
}

// Leaves out the channel's kind and morph target. writeAnimationLibrary places the kind
// differently for the first channel than for the others, and puts morph targets in a chunk.
void writeChannelFields(ByteWriter& out, const AnimationChannel& channel) {
    out.str(channel.name);
    out.u32(channel.extraValue);
    out.i32(channel.node);
    out.i32(channel.step);
    out.i32(channel.stepEntry);
    out.i32(channel.component);
    out.podArray(channel.interpolations);
    out.podArray(channel.times);
    mat4Array(out, channel.matrixValues);
    vec3Array(out, channel.vectorValues);
    out.podArray(channel.floatValues);
}

} // namespace

void writeImage(ByteWriter& out, const Image& image) {
    const auto& pixels = image.pixels;
    const uint32_t width = pixels.dimensions_.width, height = pixels.dimensions_.height;
    out.u32(width);
    out.u32(height);
    out.i32(pixels.format());
    // Bytes that hold pixels in one row, rounded up to whole bytes: 4 pixels of 32 bits give 16,
    // and 5 pixels of 1 bit give 1. The product is taken in size_t so that a wide image does not
    // wrap at 32 bits.
    const size_t rowBytes = (size_t(width) * IMG_GETBPP(pixels.format()) + 7) / 8;
    // Rows are copied one at a time because the stride may exceed rowBytes. The padding stays out
    // of the file, and a reader can work out the row size from width and format alone.
    for (uint32_t row = 0; row < height; ++row)
        out.raw(pixels.data() + int64_t(row) * pixels.stride(), rowBytes);
    out.str(image.name);
    out.end();
}

// The vertex count and stride are written as given and not checked against the data. Whoever
// builds the geometry must keep them in step: the textured quad has 4 vertices of 20 bytes and so
// 80 bytes of vertexData.
void writeGeometry(ByteWriter& out, const Geometry& geometry) {
    writeVertexInputs(out, geometry.inputs);
    out.podArray(geometry.vertexData);
    out.podArray(geometry.indices);
    out.podArray(geometry.extraValues);
    out.u32(geometry.vertexCount);
    out.u32(geometry.stride);
    out.end();
}

// Has no end() of its own because it serves two layouts: as the payload of a skin's morph chunk,
// and inside a morph record that adds the name and the closing end(). morphGeometry is
// dereferenced unchecked and must be set.
void writeMorphControllerBody(ByteWriter& out, const MorphController& morph) {
    writeMorphGeometry(out, *morph.morphGeometry);
    out.podArray(morph.weights);
    out.podArray(morph.targetData);
}

// The outer name is a parameter because the same record is used in two places. For an element's
// skin list it is the skin's own name, which then appears twice; for a controller it is the
// controller's name.
void writeSkinControllerRecord(ByteWriter& out, const std::string& name, const SkinController& skin) {
    out.str(name);
    out.str(skin.name);
    out.u32(skin.extraValue);
    out.strList(skin.jointNames);
    out.podArray(skin.jointNodes);
    mat4Array(out, skin.inverseBindMatrices);
    out.podArray(skin.extraValues);
    // Geometry and morph are independent of each other. Either pointer may be null, in which case
    // its chunk is left out altogether.
    if (skin.geometry) {
        ByteWriter payload;
        writeGeometry(payload, *skin.geometry);
        out.chunk(1, payload.bytes());
    }
    if (skin.morph) {
        ByteWriter payload;
        writeMorphControllerBody(payload, *skin.morph);
        out.chunk(2, payload.bytes());
    }
    out.end();
}

void writeMorphControllerRecord(ByteWriter& out, const std::string& name, const MorphController& morph) {
    out.str(name);
    writeMorphControllerBody(out, morph);
    out.end();
}

void writeEffect(ByteWriter& out, const Effect& effect) {
    out.u32(effect.extraValue);
    out.u32(effect.programIndex);
    // The order of this list is the order in the file. The strings are listed by address so that
    // the loop does not copy them, and an unset name still takes its place as an empty string.
    for (const std::string* name :
         {&effect.opacityUniform, &effect.modelViewProjectionUniform, &effect.modelViewUniform,
          &effect.normalMatrixUniform, &effect.jointPaletteUniform, &effect.positionAttribute, &effect.normalAttribute,
          &effect.tangentAttribute, &effect.binormalAttribute, &effect.texTangentAttribute,
          &effect.texBinormalAttribute, &effect.ambientLightUniform})
        out.str(*name);
    out.u32(effect.jointCount);
    out.strList(effect.texcoordAttributes);
    out.strList(effect.samplerUniforms);
    out.podArray(effect.texcoordSets);
    out.podArray(effect.textureImages);
    writeColourOrTexture(out, effect.emission);
    writeColourOrTexture(out, effect.ambient);
    writeColourOrTexture(out, effect.diffuse);
    writeColourOrTexture(out, effect.specular);
    writeEffectFloat(out, effect.shininess);
    writeColourOrTexture(out, effect.reflective);
    writeEffectFloat(out, effect.reflectivity);
    writeColourOrTexture(out, effect.transparent);
    writeEffectFloat(out, effect.transparency);
    writeEffectFloat(out, effect.indexOfRefraction);
    out.u32(effect.extraNumber);
    out.str(effect.extraName);
    // Zero is the value that goes unsaid: the chunk appears only for another blend mode, so a
    // reader that finds no chunk has to assume 0.
    if (effect.blendMode != 0) {
        ByteWriter payload;
        payload.u32(effect.blendMode);
        out.chunk(1, payload.bytes());
    }
    out.end();
}

// Writes the fixed fields, then up to four optional chunks in rising tag order. Entries of
// element.skins are dereferenced without a check, so none may be null, whereas geometry and
// controller may be.
void writeSceneElement(ByteWriter& out, const SceneElement& element) {
    out.str(element.name);
    out.str(element.label1);
    out.str(element.label2);
    out.str(element.label3);
    out.u32(static_cast<uint32_t>(element.skins.size()));
    for (const auto& skin : element.skins)
        writeSkinControllerRecord(out, skin->name, *skin);
    out.u32(element.nodeIndex);
    out.str(element.material.label1);
    out.str(element.material.label2);
    writeEffect(out, element.material.effect);
    // Closes the material, whose fields are the two labels and the effect. The effect has already
    // closed itself, and the element stays open for its chunks until the last end() below.
    out.end();
    if (element.geometry) {
        ByteWriter payload;
        writeGeometry(payload, *element.geometry);
        out.chunk(1, payload.bytes());
    }
    if (element.controller && element.controller->skin) {
        ByteWriter payload;
        writeSkinControllerRecord(payload, element.controller->name, *element.controller->skin);
        out.chunk(2, payload.bytes());
    }
    // The root node index is stored only together with a name. With an empty skeletonRootName,
    // skeletonRootNode is dropped whatever its value.
    if (!element.skeletonRootName.empty()) {
        ByteWriter payload;
        payload.str(element.skeletonRootName);
        payload.u32(element.skeletonRootNode);
        out.chunk(3, payload.bytes());
    }
    // Tested separately from the skin above, so a controller holding both a skin and a morph
    // produces chunk 2 and chunk 4, each starting with the controller's name.
    if (element.controller && element.controller->morph) {
        ByteWriter payload;
        writeMorphControllerRecord(payload, element.controller->name, *element.controller->morph);
        out.chunk(4, payload.bytes());
    }
    out.end();
}

void writeLightInstance(ByteWriter& out, const LightInstance& instance) {
    out.str(instance.name);
    out.str(instance.label);
    // The light is shared by pointer but written out in full for each instance. Two instances of
    // one light give two copies in the file, and an instance without a light must not get here.
    const Light& light = *instance.light;
    out.u32(light.type);
    out.str(light.name);
    out.str(light.label);
    out.vec3(light.colour);
    out.f32(light.constantAttenuation);
    out.f32(light.linearAttenuation);
    out.f32(light.quadraticAttenuation);
    out.f32(light.falloffAngle);
    out.f32(light.falloffExponent);
    // Ends the nested light record. The node index and uniform names that follow belong to the
    // instance, which has its own end().
    out.end();
    out.u32(instance.nodeIndex);
    for (const std::string* name :
         {&instance.colourUniform, &instance.constantAttenuationUniform, &instance.linearAttenuationUniform,
          &instance.quadraticAttenuationUniform, &instance.falloffAngleUniform, &instance.falloffExponentUniform,
          &instance.positionUniform, &instance.directionUniform})
        out.str(*name);
    out.end();
}

// Nodes are stored as a flat array in index order, and the tree exists only in their nextSibling
// and firstChild numbers. Reordering or removing nodes means renumbering those links and the node
// indices held by elements, lights, joints and animation channels.
void writeSkeleton(ByteWriter& out, const Skeleton& skeleton) {
    out.u32(static_cast<uint32_t>(skeleton.nodes.size()));
    for (const SkeletonNode& node : skeleton.nodes) {
        out.str(node.name);
        // Transforms are pooled by type, and steps records the sequence in which the pools are
        // used. A node that translates and then rotates has one entry in translations, one in
        // rotations and two in steps.
        const TransformStack& stack = node.transforms;
        mat4Array(out, stack.matrices);
        out.u32(static_cast<uint32_t>(stack.rotations.size()));
        for (const AxisAngle& r : stack.rotations) {
            out.vec3(r.axis);
            out.f32(r.angle);
        }
        vec3Array(out, stack.translations);
        vec3Array(out, stack.scales);
        out.podArray(stack.steps);
        out.strList(stack.stepNames);
        out.end();
        out.i32(node.nextSibling);
        out.i32(node.firstChild);
        out.f32(node.opacity);
        out.end();
    }
    out.i32(skeleton.rootNode);
    // The global matrix is written only when it differs from identity, so a missing chunk stands
    // for identity.
    if (!(skeleton.globalMatrix == Matrix4::identity())) {
        ByteWriter payload;
        payload.mat4(skeleton.globalMatrix);
        out.chunk(1, payload.bytes());
    }
    out.end();
}

void writeVisualScene(ByteWriter& out, const VisualScene& visualScene) {
    out.str(visualScene.name);
    writeSkeleton(out, visualScene.skeleton);
    out.u32(static_cast<uint32_t>(visualScene.elements.size()));
    for (const SceneElement& element : visualScene.elements)
        writeSceneElement(out, element);
    out.u32(static_cast<uint32_t>(visualScene.lights.size()));
    for (const LightInstance& light : visualScene.lights)
        writeLightInstance(out, light);
    out.u32(visualScene.flags);
    out.vec3(visualScene.cameraColour);
    out.end();
}

// Images come before everything that refers to them by index. The visual scene pointer must be
// set, and so must each image pointer.
void writeScene(ByteWriter& out, const Scene& scene) {
    out.u32(static_cast<uint32_t>(scene.images.size()));
    for (const auto& image : scene.images)
        writeImage(out, *image);
    out.str(scene.name);
    writeVisualScene(out, *scene.visualScene);
    out.strList(scene.vertexShaderSources);
    out.strList(scene.fragmentShaderSources);
    out.u32(static_cast<uint32_t>(scene.programs.size()));
    bool alternatives = false;
    for (const auto& slot : scene.programs) {
        // Only the first program of a slot goes into the fixed part, so a slot must hold at least
        // one entry; front() on an empty slot is undefined behaviour.
        out.u32(slot.front().vertexShader);
        out.u32(slot.front().fragmentShader);
        alternatives = alternatives || slot.size() > 1;
    }
    if (alternatives) {
        ByteWriter payload;
        // Once one slot has alternatives, an array is written for each slot, even if it is empty.
        // The arrays carry no slot number and are matched to slots by position alone. A slot of
        // three programs puts one in the fixed part and two here.
        for (const auto& slot : scene.programs)
            payload.podArray(std::vector<ShaderProgramRef>(slot.begin() + 1, slot.end()));
        out.chunk(1, payload.bytes());
    }
    out.end();
}

// The first channel's fields are merged into the clip itself, followed by the clip's two extra
// values and that channel's kind. The other channels come after the count, each with its kind
// directly behind its fields.
void writeAnimationLibrary(ByteWriter& out, const AnimationLibrary& library) {
    out.u32(static_cast<uint32_t>(library.clips.size()));
    for (const AnimationClip& clip : library.clips) {
        // Stands in for the first channel of a clip without channels, so the fixed fields are
        // still present. The count of 0 that follows tells a reader to ignore them.
        const AnimationChannel none;
        const AnimationChannel& first = clip.channels.empty() ? none : clip.channels.front();
        out.str(clip.name);
        writeChannelFields(out, first);
        out.u32(clip.extraValue1);
        out.u32(clip.extraValue2);
        out.u32(first.kind);
        // Counts all channels, including the one already written, so a reader expects one fewer
        // after it. With 3 channels the count is 3 and the loop writes channels 1 and 2.
        out.u32(static_cast<uint32_t>(clip.channels.size()));
        for (size_t c = 1; c < clip.channels.size(); ++c) {
            writeChannelFields(out, clip.channels[c]);
            out.u32(clip.channels[c].kind);
        }
        bool morphTargets = false;
        for (const AnimationChannel& channel : clip.channels)
            morphTargets = morphTargets || channel.morphElement >= 0;
        if (morphTargets) {
            ByteWriter payload;
            // A single channel with a morph target makes this chunk cover all channels of the
            // clip. The pairs have no channel number, so skipping the channels without a target
            // would shift the later pairs onto the wrong ones.
            for (const AnimationChannel& channel : clip.channels) {
                payload.i32(channel.morphElement);
                payload.i32(channel.morphWeight);
            }
            out.chunk(1, payload.bytes());
        }
        out.end();
    }
    out.i32(library.extraValue);
    out.end();
}

// Produces the uncompressed body. It is separate from wrapBody, so a caller can alter the bytes
// between the two steps and still get a matching header.
std::vector<uint8_t> writeBody(const SceneFile& file) {
    ByteWriter out;
    out.f32(file.modelScale);
    writeScene(out, *file.scene);
    writeAnimationLibrary(out, file.animations);
    // The chunk has no payload; its presence alone means true.
    if (file.cullBackFaces)
        out.chunk(1, {});
    out.end();
    return out.bytes();
}

std::vector<uint8_t> wrapBody(const std::vector<uint8_t>& body, uint32_t version) {
    // compressBound gives the largest size zlib can need for this input, so the buffer suffices
    // even when the data does not shrink.
    uLongf compressedLength = compressBound(body.size());
    std::vector<uint8_t> compressed(compressedLength);
    if (compress(compressed.data(), &compressedLength, body.data(), body.size()) != Z_OK)
        throw std::runtime_error("compress failed");
    // compress has replaced compressedLength with the number of bytes it really used. Without this
    // cut, the unused tail of the buffer would be counted in the header and written out.
    compressed.resize(compressedLength);
    ByteWriter out;
    // Four bytes are taken from a three-letter literal, so the signature ends with the literal's
    // zero byte.
    out.raw("LGF", 4);
    out.u32(version);
    // The uncompressed size comes before the compressed one, which lets a reader allocate its
    // output buffer before inflating. Both are 32-bit fields, so a body has to stay below 4 GiB.
    out.u32(static_cast<uint32_t>(body.size()));
    out.u32(static_cast<uint32_t>(compressed.size()));
    out.append(compressed);
    return out.bytes();
}

std::vector<uint8_t> writeSceneFile(const SceneFile& file, uint32_t version) {
    return wrapBody(writeBody(file), version);
}

// --- fixtures -------------------------------------------------------------------

namespace {

const char* kQuadVertexShader = R"(attribute vec3 a_position;
attribute vec2 a_texcoord;
uniform mat4 u_mvp;
varying vec2 v_texcoord;
void main() {
    v_texcoord = a_texcoord;
    gl_Position = u_mvp * vec4(a_position, 1.0);
})";

const char* kQuadFragmentShader = R"(precision mediump float;
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec2 v_texcoord;
void main() {
    vec4 c = texture2D(u_texture, v_texcoord);
    gl_FragColor = vec4(c.rgb, c.a * u_opacity);
})";

// Each joint takes three consecutive vec4 rows of the palette, the top three rows of its matrix,
// hence 6 entries for two joints. For joint 1, j is 3 and rows 3 to 5 are used. Each vertex
// follows exactly one joint, without blending.
const char* kSkinVertexShader = R"(attribute vec3 a_position;
attribute vec2 a_texcoord;
attribute float JOINT; // bound by its semantic's own name
uniform mat4 u_mvp;
uniform vec4 u_palette[6];
varying vec2 v_texcoord;
void main() {
    int j = int(JOINT) * 3;
    vec4 p = vec4(a_position, 1.0);
    vec3 q = vec3(dot(u_palette[j], p), dot(u_palette[j + 1], p), dot(u_palette[j + 2], p));
    v_texcoord = a_texcoord;
    gl_Position = u_mvp * vec4(q, 1.0);
})";

// Appends the floats' bytes in the machine's own byte order. The copy through memcpy avoids
// reinterpreting the pointer and needs no alignment of the byte vector.
void appendFloats(std::vector<uint8_t>& bytes, std::initializer_list<float> values) {
    for (float v : values) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    }
}

// Corners of the quad, counter-clockwise seen from +z, with texture
// coordinates (0, 0) at the bottom left.
constexpr float kCorners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

std::shared_ptr<Image> checkerImage() {
    auto image = std::make_shared<Image>();
    image->name = "checker";
    // Quadrants of 2x2 texels, so that filtering inside a quadrant mixes
    // only texels of its colour.
    image->pixels = imageprocessing::SharedImage<0>(4, 4, 32);
    // Indexed by quadrant as [y / 2][x / 2]: red and green fill rows 0 and 1, blue and white rows
    // 2 and 3. Texel x = 3, y = 0 selects [0][1], which is green.
    const uint8_t colours[2][2][4] = {{{255, 0, 0, 255}, {0, 255, 0, 255}}, {{0, 0, 255, 255}, {255, 255, 255, 255}}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            std::memcpy(image->pixels.data() + y * image->pixels.stride() + 4 * x, colours[y / 2][x / 2], 4);
    return image;
}

// Image and program 0 are the only ones sceneWith creates, and the names here must match the
// identifiers in the quad shaders. The texture coordinate names and sets run in parallel, as do
// the samplers and their images.
Effect quadEffect() {
    Effect effect;
    effect.programIndex = 0;
    effect.opacityUniform = "u_opacity";
    effect.modelViewProjectionUniform = "u_mvp";
    effect.positionAttribute = "a_position";
    effect.texcoordAttributes = {"a_texcoord"};
    effect.texcoordSets = {0};
    effect.samplerUniforms = {"u_texture"};
    effect.textureImages = {0};
    effect.diffuse.textureIndex = 0;
    effect.diffuse.textureName = "checker";
    return effect;
}

SkeletonNode plainNode(const std::string& name) {
    SkeletonNode node;
    node.name = name;
    return node;
}

// Wraps one element in a complete scene with one image, one root node and one program. The program
// always uses vertex shader 0, so the caller's list must not be empty and its first source must
// fit the element's vertex inputs.
SceneFile sceneWith(SceneElement element, std::vector<std::string> vertexShaders) {
    SceneFile file;
    file.modelScale = 1.0f;
    file.scene = std::make_unique<Scene>();
    Scene& scene = *file.scene;
    scene.name = "fixture";
    scene.images.push_back(checkerImage());
    scene.visualScene = std::make_shared<VisualScene>();
    scene.visualScene->name = "visual";
    scene.visualScene->skeleton.nodes.push_back(plainNode("root"));
    scene.visualScene->skeleton.rootNode = 0;
    scene.visualScene->elements.push_back(std::move(element));
    scene.vertexShaderSources = std::move(vertexShaders);
    scene.fragmentShaderSources = {kQuadFragmentShader};
    scene.programs = {{ShaderProgramRef{0, 0}}};
    return file;
}

// Offsets are in bytes: the position fills 0 to 11, so the texture coordinates begin at 12 and end
// at 20. That makes 20 the stride, or the offset of the next input.
std::vector<VertexInput> quadInputs() { return {VertexInput{0, 0, 3, "POSITION"}, VertexInput{12, 0, 2, "TEXCOORD"}}; }

} // namespace

SceneFile texturedQuadScene() {
    SceneElement element;
    element.name = "quad";
    element.material.effect = quadEffect();
    auto geometry = std::make_shared<Geometry>();
    geometry->inputs = quadInputs();
    // The mapping (c + 1) / 2 takes positions from -1..1 to texture coordinates 0..1, so corner
    // (1, -1) gets (1, 0).
    for (const auto& corner : kCorners)
        appendFloats(geometry->vertexData, {corner[0], corner[1], 0.0f, (corner[0] + 1) / 2, (corner[1] + 1) / 2});
    // Two triangles sharing the diagonal from corner 0 to corner 2. Both keep the
    // counter-clockwise order of the corners.
    geometry->indices = {0, 1, 2, 0, 2, 3};
    geometry->vertexCount = 4;
    geometry->stride = 20;
    element.geometry = geometry;
    return sceneWith(std::move(element), {kQuadVertexShader});
}

// The left corners follow joint 0 and the right ones joint 1. Geometry hangs on the skin and not
// on the element, so it is written inside the skin record.
SceneFile twoJointSkinScene() {
    SceneElement element;
    element.name = "skinned quad";
    element.material.effect = quadEffect();
    element.material.effect.jointPaletteUniform = "u_palette";
    element.material.effect.jointCount = 2;
    auto skin = std::make_shared<SkinController>();
    skin->name = "skin";
    skin->jointNames = {"joint0", "joint1"};
    // Node indices, parallel to jointNames and inverseBindMatrices. Node 1 does not exist yet at
    // this point; it is added after sceneWith has made the root as node 0.
    skin->jointNodes = {0, 1};
    // Bind pose: joint 0 at the origin, joint 1 at x = 1.
    Matrix4 inverseBind1 = Matrix4::identity();
    // Undoes the joint's bind position. A corner at x = 1 becomes x = 0 relative to the joint, and
    // the joint node's translation by 1 brings it back to 1, so the unmoved skeleton shows the
    // plain quad.
    inverseBind1[0][3] = -1.0f;
    skin->inverseBindMatrices = {Matrix4::identity(), inverseBind1};
    auto geometry = std::make_shared<Geometry>();
    geometry->inputs = quadInputs();
    geometry->inputs.push_back(VertexInput{20, 0, 1, "JOINT"});
    for (const auto& corner : kCorners)
        appendFloats(geometry->vertexData, {corner[0], corner[1], 0.0f, (corner[0] + 1) / 2, (corner[1] + 1) / 2,
                                            corner[0] > 0 ? 1.0f : 0.0f});
    geometry->indices = {0, 1, 2, 0, 2, 3};
    geometry->vertexCount = 4;
    geometry->stride = 24;
    skin->geometry = geometry;
    element.skins.push_back(skin);
    element.material.effect.texcoordAttributes = {"a_texcoord"};
    SceneFile file = sceneWith(std::move(element), {kSkinVertexShader});
    // Joint 1 is a child of the root at x = 1.
    Skeleton& skeleton = file.scene->visualScene->skeleton;
    SkeletonNode joint = plainNode("joint1");
    joint.transforms.translations = {Vector3(1.0f, 0.0f, 0.0f)};
    joint.transforms.steps = {kTranslationStep};
    skeleton.nodes.push_back(joint);
    // Makes the node just added, index 1, a child of the root. It depends on sceneWith having
    // created exactly one node.
    skeleton.nodes[0].firstChild = 1;
    return file;
}

SceneFile twelveWeightMorphScene() {
    SceneElement element;
    element.name = "morphed quad";
    element.material.effect = quadEffect();
    auto morph = std::make_shared<MorphController>();
    auto geometry = std::make_shared<MorphGeometry>();
    geometry->staticInputs = {VertexInput{0, 0, 2, "TEXCOORD"}};
    geometry->dynamicInputs = {VertexInput{0, 0, 3, "POSITION"}};
    geometry->staticStride = 8;
    // The position needs 12 bytes, but each vertex takes 16: a fourth float of 0 fills it up to
    // the groups of four floats used in targetData.
    geometry->dynamicStride = 16;
    geometry->vertexCount = 4;
    for (const auto& corner : kCorners) {
        appendFloats(geometry->staticData, {(corner[0] + 1) / 2, (corner[1] + 1) / 2});
        appendFloats(geometry->dynamicData, {corner[0], corner[1], 0.0f, 0.0f});
    }
    geometry->indices = {0, 1, 2, 0, 2, 3};
    geometry->extraValues = {0, 1, 2, 3};
    morph->morphGeometry = geometry;
    // Target 0 is the quad; target k moves every corner by (k / 10, k / 20, 0).
    constexpr int kTargets = 12, kFloats = 16;
    morph->weights.assign(kTargets, 0.0f);
    // Only target 0 has weight at first, and it equals the base quad, so the scene starts out
    // undeformed.
    morph->weights[0] = 1.0f;
    // 12 targets of 16 floats each, 192 in all; the 16 are 4 corners of 4 floats.
    morph->targetData.resize(kTargets * kFloats);
    for (int run = 0; run < kFloats / 4; ++run)
        for (int k = 0; k < kTargets; ++k) {
            const float* corner = kCorners[run];
            // The data is grouped by corner first and target second, so the 12 versions of one
            // corner lie side by side. For run = 1, k = 2 the offset is (12 + 2) * 4 = 56, and
            // corner (1, -1) becomes (1.2, -0.9).
            float* v = &morph->targetData[size_t((run * kTargets + k) * 4)];
            v[0] = corner[0] + k / 10.0f;
            v[1] = corner[1] + k / 20.0f;
            v[2] = 0.0f;
            v[3] = 0.0f;
        }
    element.controller = std::make_shared<Controller>();
    element.controller->name = "morph";
    element.controller->morph = morph;
    return sceneWith(std::move(element), {kQuadVertexShader});
}

// Adds one clip with two channels to the morph scene: one turns the root about z from 0 to 90
// degrees, the other raises weight 1 from 0 to 1, both within a second.
SceneFile animatedMorphScene() {
    SceneFile file = twelveWeightMorphScene();
    Skeleton& skeleton = file.scene->visualScene->skeleton;
    // The node needs a rotation step for the spin channel to drive. Its initial angle of 0 leaves
    // the quad as it was.
    skeleton.nodes[0].transforms.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 0.0f}};
    skeleton.nodes[0].transforms.steps = {kRotationStep};

    AnimationClip clip;
    clip.name = "clip";
    AnimationChannel rotation;
    rotation.name = "spin";
    rotation.node = 0;
    rotation.step = 0;
    rotation.stepEntry = 0;
    rotation.interpolations = {1, 1};
    rotation.times = {0.0f, 1.0f};
    rotation.floatValues = {0.0f, 90.0f};
    rotation.kind = kTransformStepChannel;
    AnimationChannel weight;
    weight.name = "weight1";
    weight.interpolations = {1, 1};
    weight.times = {0.0f, 1.0f};
    weight.floatValues = {0.0f, 1.0f};
    weight.kind = kMorphWeightChannel;
    weight.morphElement = 0;
    weight.morphWeight = 1;
    rotation.morphElement = 0;
    rotation.morphWeight = 0;
    // Channels are copied here, so all their fields must be set before this line. Both have a
    // morph element of 0, so the clip gets a morph target chunk with the pairs (0, 0) and (0, 1).
    clip.channels = {rotation, weight};
    file.animations.clips.push_back(clip);
    file.animations.extraValue = 7;
    return file;
}

// Gives slot 0 three programs: a working one, one whose vertex shader cannot compile, and the
// working one again. This is the case in which writeScene emits its chunk of alternatives.
SceneFile programAlternativesScene() {
    SceneFile file = texturedQuadScene();
    file.scene->vertexShaderSources.push_back("this is not GLSL");
    file.scene->programs[0].push_back(ShaderProgramRef{1, 0});
    file.scene->programs[0].push_back(ShaderProgramRef{0, 0});
    return file;
}

namespace {

const char* kLitVertexShader = R"(attribute vec3 a_position;
attribute vec3 a_normal;
attribute vec2 a_texcoord;
uniform mat4 u_mvp;
uniform mat3 u_normalMatrix;
varying vec2 v_texcoord;
varying vec3 v_normal;
void main() {
    v_texcoord = a_texcoord;
    v_normal = u_normalMatrix * a_normal;
    gl_Position = u_mvp * vec4(a_position, 1.0);
})";

// Nine palette rows serve three joints of three rows each. The normal is multiplied by the xyz
// parts only, which leaves out the translation; that is correct for joints that just rotate and
// move, as the flag's do.
const char* kLitSkinVertexShader = R"(attribute vec3 a_position;
attribute vec3 a_normal;
attribute vec2 a_texcoord;
attribute float JOINT;
uniform mat4 u_mvp;
uniform mat3 u_normalMatrix;
uniform vec4 u_palette[9];
varying vec2 v_texcoord;
varying vec3 v_normal;
void main() {
    int j = int(JOINT) * 3;
    vec4 p = vec4(a_position, 1.0);
    vec3 q = vec3(dot(u_palette[j], p), dot(u_palette[j + 1], p), dot(u_palette[j + 2], p));
    vec3 n = vec3(dot(u_palette[j].xyz, a_normal), dot(u_palette[j + 1].xyz, a_normal),
                  dot(u_palette[j + 2].xyz, a_normal));
    v_texcoord = a_texcoord;
    v_normal = u_normalMatrix * n;
    gl_Position = u_mvp * vec4(q, 1.0);
})";

// Two-sided diffuse lighting: the flag is seen from both sides.
const char* kLitFragmentShader = R"(precision mediump float;
uniform sampler2D u_texture;
uniform float u_opacity;
uniform vec3 u_ambient;
uniform vec3 u_lightColour;
uniform vec3 u_lightDirection;
varying vec2 v_texcoord;
varying vec3 v_normal;
void main() {
    vec4 c = texture2D(u_texture, v_texcoord);
    float diffuse = abs(dot(normalize(v_normal), -u_lightDirection));
    gl_FragColor = vec4(c.rgb * (u_ambient + u_lightColour * diffuse), c.a * u_opacity);
})";

// Draws one of two 64 x 64 patterns, fully opaque, chosen by the flag argument.
std::shared_ptr<Image> patternImage(const std::string& name, bool flag) {
    auto image = std::make_shared<Image>();
    image->name = name;
    constexpr int kSide = 64;
    image->pixels = imageprocessing::SharedImage<0>(kSide, kSide, 32);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t rgba[4] = {0, 0, 0, 255};
            if (flag) {
                // Red and white stripes with a yellow disc near the pole.
                const bool stripe = (y / 8) % 2 == 0;
                // Offsets from the disc's centre at (16, 32). The test against 100 compares
                // squared distances, so the radius is 10 texels, and the disc is tested first so
                // that it covers the stripes.
                const int dx = x - 16, dy = y - 32;
                if (dx * dx + dy * dy < 100) {
                    rgba[0] = 250, rgba[1] = 210, rgba[2] = 40;
                } else {
                    rgba[0] = stripe ? 210 : 245, rgba[1] = stripe ? 30 : 245, rgba[2] = stripe ? 40 : 245;
                }
            } else {
                // Tiles of teal and sand with dark grout; the last row of
                // tiles is dark wood for the pole.
                const bool grout = x % 16 == 0 || y % 16 == 0;
                const bool teal = ((x / 16) + (y / 16)) % 2 == 0;
                // Must come before the grout test; otherwise dark grout lines would cross the wood
                // every 16 texels. Rows 56 to 63 are wood, which is why the box samples only up to
                // 56 / 64.
                if (y >= 56) {
                    rgba[0] = 90, rgba[1] = 60, rgba[2] = 35;
                } else if (grout) {
                    rgba[0] = 40, rgba[1] = 40, rgba[2] = 50;
                } else if (teal) {
                    rgba[0] = 30, rgba[1] = 150, rgba[2] = 160;
                } else {
                    rgba[0] = 230, rgba[1] = 200, rgba[2] = 140;
                }
            }
            std::memcpy(image->pixels.data() + y * image->pixels.stride() + 4 * x, rgba, 4);
        }
    return image;
}

// program and image are indices into the scene's own lists, and image serves both the sampler and
// the diffuse entry. The light's colour and direction uniforms are not named here, since they
// belong to the light instance.
Effect litEffect(uint32_t program, uint32_t image, const std::string& imageName) {
    Effect effect;
    effect.programIndex = program;
    effect.opacityUniform = "u_opacity";
    effect.modelViewProjectionUniform = "u_mvp";
    effect.normalMatrixUniform = "u_normalMatrix";
    effect.positionAttribute = "a_position";
    effect.normalAttribute = "a_normal";
    effect.ambientLightUniform = "u_ambient";
    effect.texcoordAttributes = {"a_texcoord"};
    effect.texcoordSets = {0};
    effect.samplerUniforms = {"u_texture"};
    effect.textureImages = {image};
    effect.diffuse.textureIndex = int32_t(image);
    effect.diffuse.textureName = imageName;
    return effect;
}

// Appends an axis-aligned box: 6 faces of 4 vertices (position, normal,
// texture coordinates in [u0, u1] x [v0, v1]).
void appendBox(Geometry& geometry, const float low[3], const float high[3], float u0, float v0, float u1, float v1) {
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2) {
            // The two other axes in cyclic order, so that a cross b points along +axis: for axis 0
            // they are y and z. The winding below depends on this order.
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            // Index of the face's first vertex, taken before the loop raises the count. It lets a
            // second box be appended to the same geometry: the pole's first face starts at 24.
            // Indices are 16-bit, so a geometry must stay within 65536 vertices.
            const uint16_t first = uint16_t(geometry.vertexCount);
            const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            // Each face gets four vertices of its own, because neighbouring faces meet at a corner
            // with different normals. One box adds 24 vertices and 36 indices.
            for (const auto& c : corners) {
                float position[3], normal[3] = {0, 0, 0};
                position[axis] = sign > 0 ? high[axis] : low[axis];
                // Counter-clockwise seen from outside.
                const float ca = sign > 0 ? c[0] : c[1], cb = sign > 0 ? c[1] : c[0];
                // Swapping ca and cb on the negative side mirrors the corner order there. The same
                // index pattern then winds counter-clockwise from outside on both sides.
                position[a] = low[a] + ca * (high[a] - low[a]);
                position[b] = low[b] + cb * (high[b] - low[b]);
                normal[axis] = float(sign);
                appendFloats(geometry.vertexData, {position[0], position[1], position[2], normal[0], normal[1],
                                                   normal[2], u0 + c[0] * (u1 - u0), v0 + c[1] * (v1 - v0)});
                ++geometry.vertexCount;
            }
            for (uint16_t i : {0, 1, 2, 0, 2, 3})
                geometry.indices.push_back(uint16_t(first + i));
        }
}

// Builds a channel that drives the angle of one rotation step. step counts within the node's steps
// list, so it depends on what stands before the rotation. times and degrees must have equal
// lengths.
AnimationChannel angleChannel(const std::string& name, int32_t node, int32_t step, std::vector<float> times,
                              std::vector<float> degrees) {
    AnimationChannel channel;
    channel.name = name;
    channel.node = node;
    channel.step = step;
    channel.stepEntry = 0;
    channel.kind = kTransformStepChannel;
    // Has to happen before times is moved from on the next line; afterwards its size could no
    // longer be relied on.
    channel.interpolations.assign(times.size(), 1);
    channel.times = std::move(times);
    channel.floatValues = std::move(degrees);
    return channel;
}

} // namespace

// Assembles a larger scene: a tiled box with a pole, a skinned flag, two lights and a looping
// clip. Nodes, images and programs refer to each other by fixed index, so inserting one means
// adjusting the numbers used further down.
SceneFile sampleScene() {
    constexpr float kFlagHeight = 0.95f, kJointSpacing = 0.3f;
    SceneFile file;
    file.modelScale = 1.0f;
    file.scene = std::make_unique<Scene>();
    Scene& scene = *file.scene;
    scene.name = "sample";
    scene.images = {patternImage("tiles", false), patternImage("flag", true)};
    scene.vertexShaderSources = {kLitVertexShader, kLitSkinVertexShader};
    scene.fragmentShaderSources = {kLitFragmentShader};
    scene.programs = {{ShaderProgramRef{0, 0}}, {ShaderProgramRef{1, 0}}};
    scene.visualScene = std::make_shared<VisualScene>();
    VisualScene& visual = *scene.visualScene;
    visual.name = "sample";

    // Nodes: 0 root; 1 body (turns about y); 2 the light (its -z from the
    // upper left front); 3..5 the flag's joints, a chain under the body.
    Skeleton& skeleton = visual.skeleton;
    skeleton.rootNode = 0;
    SkeletonNode root = plainNode("root");
    root.firstChild = 1;
    SkeletonNode body = plainNode("body");
    body.transforms.rotations = {AxisAngle{Vector3(0.0f, 1.0f, 0.0f), 0.0f}};
    body.transforms.steps = {kRotationStep};
    body.nextSibling = 2;
    body.firstChild = 3;
    SkeletonNode light = plainNode("sun");
    light.transforms.rotations = {AxisAngle{Vector3(0.0f, 1.0f, 0.0f), -30.0f},
                                  AxisAngle{Vector3(1.0f, 0.0f, 0.0f), -40.0f}};
    light.transforms.steps = {kRotationStep, kRotationStep};
    skeleton.nodes = {root, body, light};
    for (int j = 0; j < 3; ++j) {
        SkeletonNode joint = plainNode("flag" + std::to_string(j));
        // Joint 0 sits at flag height on the body's axis, and each later joint lies 0.3 further
        // along x from its parent. In the rest pose the joints are at x = 0, 0.3 and 0.6, all at y
        // = 0.95.
        joint.transforms.translations = {Vector3(j == 0 ? 0.0f : kJointSpacing, j == 0 ? kFlagHeight : 0.0f, 0.0f)};
        joint.transforms.rotations = {AxisAngle{Vector3(0.0f, 1.0f, 0.0f), 0.0f}};
        joint.transforms.steps = {kTranslationStep, kRotationStep};
        // Joint j becomes node 3 + j, so its child is node 4 + j. The last joint ends the chain
        // with -1.
        joint.firstChild = j < 2 ? 4 + j : -1;
        skeleton.nodes.push_back(joint);
    }

    // The box and its pole, on the body.
    SceneElement box;
    box.name = "box";
    box.nodeIndex = 1;
    box.material.effect = litEffect(0, 0, "tiles");
    auto boxGeometry = std::make_shared<Geometry>();
    boxGeometry->inputs = {VertexInput{0, 0, 3, "POSITION"}, VertexInput{12, 0, 3, "NORMAL"},
                           VertexInput{24, 0, 2, "TEXCOORD"}};
    boxGeometry->stride = 32;
    const float boxLow[3] = {-0.35f, 0.0f, -0.35f}, boxHigh[3] = {0.35f, 0.7f, 0.35f};
    // The texture's v stops at 56 / 64, the edge between tiles and wood.
    appendBox(*boxGeometry, boxLow, boxHigh, 0.0f, 0.0f, 1.0f, 56.0f / 64.0f);
    const float poleLow[3] = {-0.025f, 0.7f, -0.025f}, poleHigh[3] = {0.025f, 1.3f, 0.025f};
    // Stays two texels inside the wood rows at either end, 58 to 62 of 56 to 64, so filtering does
    // not pick up tile colours. The pole starts at y = 0.7, the top of the box.
    appendBox(*boxGeometry, poleLow, poleHigh, 0.0f, 58.0f / 64.0f, 1.0f, 62.0f / 64.0f);
    box.geometry = boxGeometry;
    visual.elements.push_back(box);

    // The flag: a strip of 7 columns, each bound to one joint.
    SceneElement flag;
    flag.name = "flag";
    flag.material.effect = litEffect(1, 1, "flag");
    flag.material.effect.jointPaletteUniform = "u_palette";
    flag.material.effect.jointCount = 3;
    auto skin = std::make_shared<SkinController>();
    skin->name = "flag skin";
    skin->jointNames = {"flag0", "flag1", "flag2"};
    skin->jointNodes = {3, 4, 5};
    for (int j = 0; j < 3; ++j) {
        // The inverse of the joint's rest position relative to the body: joint 2 rests at (0.6,
        // 0.95), so its offsets are -0.6 and -0.95. Changing the spacing or height in only one of
        // the two places would distort the flag at rest.
        Matrix4 inverseBind = Matrix4::identity();
        inverseBind[0][3] = -kJointSpacing * float(j);
        inverseBind[1][3] = -kFlagHeight;
        skin->inverseBindMatrices.push_back(inverseBind);
    }
    auto flagGeometry = std::make_shared<Geometry>();
    flagGeometry->inputs = {VertexInput{0, 0, 3, "POSITION"}, VertexInput{12, 0, 3, "NORMAL"},
                            VertexInput{24, 0, 2, "TEXCOORD"}, VertexInput{32, 0, 1, "JOINT"}};
    flagGeometry->stride = 36;
    constexpr int kColumns = 7;
    for (int c = 0; c < kColumns; ++c) {
        // Columns run from x = 0.025, the side of the pole, to 0.895 in steps of 0.145, while u
        // goes from 0 to 1.
        const float x = 0.025f + 0.145f * float(c), u = float(c) / float(kColumns - 1);
        // Columns 0 and 1 follow joint 0, columns 2 and 3 joint 1, and columns 4 to 6 joint 2; the
        // minimum keeps column 6 from asking for a joint 3. Columns 2 and 4, at x = 0.315 and
        // 0.605, lie just beyond their joints.
        const float joint = float(std::min(2, c / 2));
        for (int r = 0; r < 2; ++r)
            appendFloats(flagGeometry->vertexData,
                         {x, r == 0 ? 0.88f : 1.28f, 0.0f, 0.0f, 0.0f, 1.0f, u, float(r), joint});
    }
    // Joins each column to the next, hence one pass fewer than there are columns. A column's lower
    // vertex is 2c and its upper one 2c + 1, so for c = 0 the triangles are 0, 2, 3 and 0, 3, 1,
    // counter-clockwise seen from +z.
    for (int c = 0; c + 1 < kColumns; ++c) {
        const uint16_t v = uint16_t(2 * c);
        for (uint16_t i : {0, 2, 3, 0, 3, 1})
            flagGeometry->indices.push_back(uint16_t(v + i));
    }
    flagGeometry->vertexCount = 2 * kColumns;
    skin->geometry = flagGeometry;
    flag.skins.push_back(skin);
    visual.elements.push_back(flag);

    // Lights: a soft ambient and the sun.
    LightInstance ambient;
    ambient.name = "ambient";
    ambient.light = std::make_shared<Light>();
    ambient.light->type = kAmbientLight;
    ambient.light->name = "ambient";
    ambient.light->colour = Vector3(0.35f, 0.35f, 0.38f);
    LightInstance sun;
    sun.name = "sun";
    sun.nodeIndex = 2;
    sun.light = std::make_shared<Light>();
    sun.light->type = kDirectionalLight;
    sun.light->name = "sun";
    sun.light->colour = Vector3(0.8f, 0.78f, 0.7f);
    // These names must match the uniforms in the lit fragment shader. The direction comes from
    // node 2, the light's node.
    sun.colourUniform = "u_lightColour";
    sun.directionUniform = "u_lightDirection";
    visual.lights = {ambient, sun};

    // One clip: the body turns once in 4 s; the flag's joints wave, each
    // further along the flag a little later and further.
    AnimationClip clip;
    clip.name = "idle";
    clip.channels.push_back(angleChannel("turn", 1, 0, {0.0f, 4.0f}, {0.0f, 360.0f}));
    for (int j = 0; j < 3; ++j) {
        // Amplitudes are 15, 27 and 39 degrees, with delays of 0, 0.12 and 0.24 s.
        const float amplitude = 15.0f + 12.0f * float(j), lag = 0.12f * float(j);
        std::vector<float> times, degrees;
        // Nine keys, 0.125 s apart, cover exactly one period, so the last angle equals the first
        // and the wave can repeat without a jump. For j = 1, k = 2 the angle is 27 * sin(2 pi *
        // 0.13), about 19.7 degrees.
        for (int k = 0; k <= 8; ++k) {
            times.push_back(0.125f * float(k));
            degrees.push_back(amplitude * std::sin(2.0f * float(M_PI) * (0.125f * float(k) - lag)));
        }
        // Step 1 is the joint's rotation, as step 0 is its translation. The body's channel above
        // uses step 0 because rotation is its only step.
        clip.channels.push_back(angleChannel("wave" + std::to_string(j), 3 + j, 1, times, degrees));
    }
    file.animations.clips.push_back(clip);
    return file;
}

} // namespace orvanta::graphics::testsupport

