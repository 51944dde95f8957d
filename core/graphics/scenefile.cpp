/*
 * Turns a binary scene file into a SceneFile. readSceneFile checks the header, readBlock inflates
 * the single zlib block into memory, and readBody walks that block with one reader function per
 * kind of record. Each record reader takes its fields in file order and returns the number of
 * bytes it consumed, which lets the caller hold a chunk to its declared length. Most records end
 * in a tail of tagged chunks closed by a zero tag. All readers share one BodyStream, which knows
 * the bytes left and tallies the memory charged for records, so counts are checked before memory
 * is allocated for them.
 */
#include "core/graphics/scenefile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvanta::graphics::serializer {

namespace {

[[noreturn]] void endOfStream() { throw Exception("Invalid serialization (unexpected end of stream)"); }

// The smallest number of bytes a record of each kind takes on disk (every
// string and list at least its 4-byte count, every tail at least its zero
// tag); a count of records must fit in the bytes left at that size before
// any of them is allocated.
constexpr size_t kMinImageBytes = 17;
// Sum of the smallest forms: 16 for four strings, 4 for the skin count, 4 for the node index, 174
// for the material binding with its effect, and 1 for the tail. A field added to or removed from a
// record must change its constant too, since too high a value would refuse a short but valid file.
constexpr size_t kMinElementBytes = 199;
// 8 for two strings, 45 for the embedded light, 4 for the node index, 32 for eight uniform names
// and 1 for the tail.
constexpr size_t kMinLightInstanceBytes = 90;
constexpr size_t kMinVertexInputBytes = 17;
// Six counts of 4 bytes, one 4-byte value and the zero tag: 24 + 4 + 1.
constexpr size_t kMinSkinRecordBytes = 29;
// 4 for the name, 25 for a transform stack of six empty lists and its tail, 12 for three values
// and 1 for the node's own tail.
constexpr size_t kMinNodeBytes = 42;
// 4 for the clip name, 44 for the first channel's fields, 12 for the two extra values and the
// kind, 4 for the channel count and 1 for the tail.
constexpr size_t kMinClipBytes = 65;
// The 44 bytes of readChannelFields (six 4-byte items and five empty lists) plus the 4-byte kind
// that follows them.
constexpr size_t kMinChannelBytes = 48;

// Every fixed-size read but the tag byte goes through here. The bytes left are compared first, so
// a short block throws before anything is written to the destination; the stream state is tested
// afterwards because an earlier failure also makes the read fail.
void readBytes(BodyStream& in, void* destination, size_t count) {
    if (count > in.remaining())
        endOfStream();
    in.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
    if (!in)
        endOfStream();
}

// Copies the bytes straight into the value, so the file must hold the type in the host's own size
// and byte order. Changing the type of a field passed here changes the file layout that is read.
template <typename T> size_t readValue(BodyStream& in, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    readBytes(in, &value, sizeof(T));
    return sizeof(T);
}

// Goes through a plain float array so that the file's 12 bytes do not depend on how Vector3 is
// laid out in memory.
size_t readVector3(BodyStream& in, Vector3& value) {
    float v[3];
    readBytes(in, v, sizeof(v));
    value = Vector3(v[0], v[1], v[2]);
    return sizeof(v);
}

// Reads row by row, so only the four floats within a row have to be contiguous in memory.
size_t readMatrix(BodyStream& in, Matrix4& value) {
    for (int r = 0; r < 4; ++r)
        readBytes(in, &value[r][0], 4 * sizeof(float));
    return 16 * sizeof(float);
}

// What a heap block costs beyond its bytes, in the record memory tally.
constexpr size_t kHeapOverhead = 16;

// A count of items of at least `itemBytes` each on disk and `memoryBytes`
// each in memory, checked against the bytes left and the file's record memory
// before the caller allocates for them.
size_t readCount(BodyStream& in, size_t itemBytes, size_t memoryBytes, uint32_t& count) {
    // The product is taken in 64 bits: a count of 0x40000001 items of 4 bytes would wrap to 4 in
    // 32 bits and pass the check.
    readValue(in, count);
    if (uint64_t(count) * itemBytes > in.remaining())
        endOfStream();
    // Charged only after the count has proved plausible, and still before the caller resizes
    // anything. The return value covers just the count itself; callers add the bytes of the items.
    in.charge(uint64_t(count) * memoryBytes);
    return 4;
}

// A shared record, charged to the file's record memory.
template <typename T> std::shared_ptr<T> makeRecord(BodyStream& in) {
    // Covers the record object alone. Strings and lists inside it are charged by their own readers
    // as they are met.
    in.charge(sizeof(T) + kHeapOverhead);
    return std::make_shared<T>();
}

// For element types whose memory layout equals their file layout, since the whole array is filled
// by one read. Types that may be padded or laid out differently have their own readArray
// overloads, which go element by element.
template <typename T> size_t readPodArray(BodyStream& in, std::vector<T>& values) {
    uint32_t count = 0;
    readCount(in, sizeof(T), sizeof(T), count);
    values.resize(count);
    if (count > 0)
        readBytes(in, values.data(), count * sizeof(T));
    return 4 + size_t(count) * sizeof(T);
}

// A length-checked chunk: what its reader consumed must be its whole length.
void checkLength(size_t consumed, uint32_t length, const char* message) {
    // Runs after the payload has been read, so the readers inside a chunk are bounded by the block
    // and not by the chunk. Nested tails count towards what was consumed.
    if (consumed != length)
        throw Exception(message);
}

void skipBytes(BodyStream& in, uint32_t length) {
    // A skip past the end of the block fails the stream, and the next tag
    // read reports it.
    if (length > in.remaining()) {
        // The position stays where it was, so bytes may remain; it is the failed state that makes
        // the next readTag throw.
        in.setstate(std::ios_base::failbit);
        return;
    }
    in.seekg(static_cast<std::streamoff>(length), std::ios_base::cur);
}

// Runs a record's tail: `known(tag, length)` handles a tag it knows and
// returns the bytes it consumed, or returns -1 for a tag to skip.
template <typename Known> size_t readTail(BodyStream& in, Known known) {
    size_t consumed = 0;
    for (;;) {
        uint8_t tag = 0;
        consumed += readTag(in, tag);
        if (tag == 0)
            return consumed;
        uint32_t length = 0;
        consumed += readValue(in, length);
        // The handler must have read exactly as many bytes as it returns, as nothing is skipped
        // for it afterwards. Zero means a handled chunk with an empty payload, which is why only a
        // negative result stands for an unknown tag.
        const long long handled = known(tag, length);
        if (handled < 0) {
            skipBytes(in, length);
            consumed += length;
        } else {
            consumed += static_cast<size_t>(handled);
        }
    }
}

// Leaves out the channel's kind, because a clip's first channel has two of the clip's own values
// between these fields and its kind. Callers read the kind themselves.
size_t readChannelFields(BodyStream& in, AnimationChannel& channel) {
    size_t n = readString(in, channel.name);
    n += readValue(in, channel.extraValue);
    n += readValue(in, channel.node);
    n += readValue(in, channel.step);
    n += readValue(in, channel.stepEntry);
    n += readValue(in, channel.component);
    n += readArray(in, channel.interpolations);
    n += readArray(in, channel.times);
    n += readArray(in, channel.matrixValues);
    n += readArray(in, channel.vectorValues);
    n += readArray(in, channel.floatValues);
    return n;
}

} // namespace

// --- stream backend -------------------------------------------------------------

void StreamBackend::setBuffer(std::shared_ptr<char[]> buffer, size_t length) {
    // The backend shares ownership of the block, which keeps the get area's raw pointers valid for
    // as long as the backend holds it.
    m_buffer = std::move(buffer);
    setg(m_buffer.get(), m_buffer.get(), m_buffer.get() + length);
}

StreamBackend::pos_type StreamBackend::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
    // The stream is read-only, so a seek that does not concern the input side is refused.
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    char* base = direction == std::ios_base::beg ? eback() : direction == std::ios_base::end ? egptr() : gptr();
    // Compares distances rather than pointers, so no pointer outside the block is ever formed. In
    // a block of 10 bytes at position 4, a relative seek may go from -4 to 6; landing exactly on
    // the end is allowed.
    if (offset < eback() - base || offset > egptr() - base)
        return pos_type(off_type(-1));
    setg(eback(), base + offset, egptr());
    return pos_type(gptr() - eback());
}

StreamBackend::int_type StreamBackend::underflow() {
    // The whole block is in the get area from the start, so there is never more to fetch and an
    // exhausted area is the end. The conversion through to_int_type keeps a byte of 0xFF distinct
    // from eof.
    if (gptr() == egptr())
        return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

void BodyStream::charge(uint64_t bytes) {
    // The tally only grows. It bounds the sum over the whole file, which the per-count checks
    // cannot do: many lists may each fit in the bytes left and still take far more in memory than
    // on disk.
    m_charged += bytes;
    if (m_charged > kMaxRecordMemory)
        throw Exception("Invalid serialization (records need too much memory)");
}

// --- primitives -----------------------------------------------------------------

size_t readTag(BodyStream& in, uint8_t& tag) {
    char byte = 0;
    // Both conditions are needed: the block may be used up, or skipBytes may have failed the
    // stream with bytes still left.
    if (in.remaining() == 0 || !in.get(byte))
        throw Exception("Invalid serialization (unexpected end of stream)");
    tag = static_cast<uint8_t>(byte);
    return 1;
}

size_t skipExtensionChunks(BodyStream& in) {
    // For records with no tags of their own: every chunk is treated as unknown and stepped over,
    // so files may carry extra chunks there without upsetting the reader.
    return readTail(in, [](uint8_t, uint32_t) { return -1LL; });
}

size_t readString(BodyStream& in, std::string& value) {
    uint32_t count = 0;
    // One byte on disk and one in memory per character; no terminator is stored in the file. An
    // empty string is just its 4-byte count.
    readCount(in, 1, 1, count);
    value.resize(count);
    if (count > 0)
        readBytes(in, value.data(), count);
    return 4 + size_t(count);
}

size_t readStringList(BodyStream& in, std::vector<std::string>& values) {
    uint32_t count = 0;
    // Charges the string objects only; readString then charges the characters of each. The 4 is
    // the least an entry can take, its own count.
    size_t n = readCount(in, 4, sizeof(std::string), count);
    // The list is left as it was passed in, so callers give a freshly made one.
    if (count == 0)
        return n;
    values.resize(count);
    for (std::string& value : values)
        n += readString(in, value);
    return n;
}

size_t readArray(BodyStream& in, std::vector<uint8_t>& values) { return readPodArray(in, values); }
size_t readArray(BodyStream& in, std::vector<uint16_t>& values) { return readPodArray(in, values); }
size_t readArray(BodyStream& in, std::vector<uint32_t>& values) { return readPodArray(in, values); }
size_t readArray(BodyStream& in, std::vector<float>& values) { return readPodArray(in, values); }
size_t readArray(BodyStream& in, std::vector<ShaderProgramRef>& values) { return readPodArray(in, values); }

size_t readArray(BodyStream& in, std::vector<Vector3>& values) {
    uint32_t count = 0;
    // The disk size is spelled out as 12 while the charge uses sizeof, since the two may differ.
    // The same holds for the 16 and 64 in the overloads below.
    size_t n = readCount(in, 12, sizeof(Vector3), count);
    values.resize(count);
    for (Vector3& value : values)
        n += readVector3(in, value);
    return n;
}

size_t readArray(BodyStream& in, std::vector<AxisAngle>& values) {
    uint32_t count = 0;
    size_t n = readCount(in, 16, sizeof(AxisAngle), count);
    values.resize(count);
    for (AxisAngle& value : values) {
        n += readVector3(in, value.axis);
        n += readValue(in, value.angle);
    }
    return n;
}

size_t readArray(BodyStream& in, std::vector<Matrix4>& values) {
    uint32_t count = 0;
    size_t n = readCount(in, 64, sizeof(Matrix4), count);
    values.resize(count);
    for (Matrix4& value : values)
        n += readMatrix(in, value);
    return n;
}

// --- scene, images, elements, effects, lights -----------------------------------

size_t readScene(BodyStream& in, Scene& scene) {
    uint32_t imageCount = 0;
    // Charges the pointer slots here; makeRecord then charges each image as it is created, and
    // readImage its pixels.
    size_t n = readCount(in, kMinImageBytes, sizeof(std::shared_ptr<Image>), imageCount);
    scene.images.resize(imageCount);
    for (auto& image : scene.images) {
        image = makeRecord<Image>(in);
        n += readImage(in, *image);
    }
    n += readString(in, scene.name);
    scene.visualScene = makeRecord<VisualScene>(in);
    n += readVisualScene(in, *scene.visualScene);
    n += readStringList(in, scene.vertexShaderSources);
    n += readStringList(in, scene.fragmentShaderSources);
    // Each program slot starts with one entry from this list. Alternatives, if the file has them,
    // come later in the tail and are added behind it.
    std::vector<ShaderProgramRef> entries;
    n += readArray(in, entries);
    // Each slot is a small list with its own heap block, so it costs more than the entry on disk.
    // The sizeof operand is not evaluated, so an empty program list is no problem.
    in.charge(entries.size() * (sizeof(scene.programs[0]) + sizeof(ShaderProgramRef) + kHeapOverhead));
    for (const ShaderProgramRef& entry : entries)
        scene.programs.push_back({entry});
    n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
        if (tag != 1)
            return -1;
        size_t consumed = 0;
        // The chunk holds one list per slot, in slot order, and a slot without alternatives still
        // has its zero count. Three slots with none between them therefore make a chunk of 12
        // bytes.
        for (auto& slot : scene.programs) {
            std::vector<ShaderProgramRef> alternatives;
            consumed += readArray(in, alternatives);
            slot.insert(slot.end(), alternatives.begin(), alternatives.end());
        }
        checkLength(consumed, length, "Invalid serialization (Scene Alternative shader programs length check failed)");
        return static_cast<long long>(consumed);
    });
    return n;
}

size_t readImage(BodyStream& in, Image& image) {
    uint32_t width = 0, height = 0;
    int32_t format = 0;
    size_t n = readValue(in, width);
    n += readValue(in, height);
    n += readValue(in, format);
    // Only formats the image types accept, and interleaved ones: a file's
    // rows are height rows of packed pixels.
    if (!(IMG_FORMATVALID(format) || IMG_GETBPP(format) == 8) || !IMG_INTERLEAVED(format))
        throw Exception("Invalid serialization (unsupported image format)");
    // Rounded up to whole bytes: 3 pixels of 12 bits are 36 bits, (36 + 7) / 8 = 5 bytes.
    const uint64_t rowBytes = (uint64_t(width) * IMG_GETBPP(format) + 7) / 8;
    if (rowBytes * height > in.remaining())
        endOfStream();
    // Above this, rows would not fit the image types' 32-bit strides; no
    // texture is that large.
    constexpr uint32_t kMaxImageSide = 1u << 16;
    if (width > kMaxImageSide || height > kMaxImageSide)
        throw Exception("Invalid serialization (image too large)");
    // No texture can be made of no pixels.
    if (width == 0 || height == 0)
        throw Exception("Invalid serialization (empty image)");
    in.charge(rowBytes * height + kHeapOverhead);
    image.pixels = imageprocessing::SharedImage<0>(width, height, format);
    // The file's rows are packed, while the image may keep a stride wider than its pixels, so each
    // row is placed at its own start. The offset is worked out in 64 bits.
    for (uint32_t row = 0; row < height; ++row)
        readBytes(in, image.pixels.data() + int64_t(row) * image.pixels.stride(), rowBytes);
    n += rowBytes * height;
    n += readString(in, image.name);
    n += skipExtensionChunks(in);
    return n;
}

size_t readVisualScene(BodyStream& in, VisualScene& visualScene) {
    size_t n = readString(in, visualScene.name);
    // The skeleton comes before the elements and lights, which carry a node index of their own.
    n += readSkeleton(in, visualScene.skeleton);
    uint32_t count = 0;
    n += readCount(in, kMinElementBytes, sizeof(SceneElement), count);
    visualScene.elements.resize(count);
    for (SceneElement& element : visualScene.elements)
        n += readSceneElement(in, element);
    n += readCount(in, kMinLightInstanceBytes, sizeof(LightInstance), count);
    visualScene.lights.resize(count);
    for (LightInstance& light : visualScene.lights)
        n += readLightInstance(in, light);
    n += readValue(in, visualScene.flags);
    n += readVector3(in, visualScene.cameraColour);
    n += skipExtensionChunks(in);
    return n;
}

size_t readSceneElement(BodyStream& in, SceneElement& element) {
    // The tail below takes a geometry or controller already set as a duplicate, so both must start
    // out empty.
    element.geometry.reset();
    element.controller.reset();
    size_t n = readString(in, element.name);
    n += readString(in, element.label1);
    n += readString(in, element.label2);
    n += readString(in, element.label3);
    uint32_t skinCount = 0;
    n += readCount(in, kMinSkinRecordBytes, sizeof(std::shared_ptr<SkinController>), skinCount);
    element.skins.clear();
    element.skins.reserve(skinCount);
    for (uint32_t i = 0; i < skinCount; ++i) {
        Controller controller;
        // The list uses the full controller record, but only its skin is kept; the controller's
        // name is read to stay in step with the file and then dropped.
        n += readSkinControllerRecord(in, controller);
        element.skins.push_back(controller.skin);
    }
    n += readValue(in, element.nodeIndex);
    n += readMaterialBinding(in, element.material);
    n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
        switch (tag) {
        case 1: {
            if (element.geometry)
                throw Exception("Multiple definition (sceneElement geometry)");
            auto geometry = makeRecord<Geometry>(in);
            const size_t consumed = readGeometry(in, *geometry);
            checkLength(consumed, length, "Invalid serialization (sceneElement geometry length check failed)");
            // Attached only once the length check has passed.
            element.geometry = std::move(geometry);
            return static_cast<long long>(consumed);
        }
        case 2:
        // Tags 2 and 4 fill the same slot, so an element has a skin controller or a morph
        // controller and not both. A geometry is tracked separately and does not exclude either.
        case 4: {
            if (element.controller)
                throw Exception("Multiple definition (sceneElement controller)");
            auto controller = makeRecord<Controller>(in);
            const size_t consumed =
                tag == 2 ? readSkinControllerRecord(in, *controller) : readMorphControllerRecord(in, *controller);
            checkLength(consumed, length, "Invalid serialization (sceneElement controller length check failed)");
            element.controller = std::move(controller);
            return static_cast<long long>(consumed);
        }
        case 3: {
            size_t consumed = readString(in, element.skeletonRootName);
            consumed += readValue(in, element.skeletonRootNode);
            checkLength(consumed, length, "Invalid serialization (sceneElement skeletonroot length check failed)");
            return static_cast<long long>(consumed);
        }
        default:
            return -1;
        }
    });
    return n;
}

size_t readMaterialBinding(BodyStream& in, MaterialBinding& binding) {
    size_t n = readString(in, binding.label1);
    n += readString(in, binding.label2);
    // The effect is embedded with its own tail, so two tails follow each other here: first the
    // effect's, then the binding's.
    n += readEffect(in, binding.effect);
    n += skipExtensionChunks(in);
    return n;
}

size_t readEffect(BodyStream& in, Effect& effect) {
    size_t n = readValue(in, effect.extraValue);
    n += readValue(in, effect.programIndex);
    // The order of this list is the order of the names in the file; moving an entry would silently
    // put names in the wrong fields, as every entry is read the same way.
    for (std::string* name : {&effect.opacityUniform, &effect.modelViewProjectionUniform, &effect.modelViewUniform,
                              &effect.normalMatrixUniform, &effect.jointPaletteUniform, &effect.positionAttribute,
                              &effect.normalAttribute, &effect.tangentAttribute, &effect.binormalAttribute,
                              &effect.texTangentAttribute, &effect.texBinormalAttribute, &effect.ambientLightUniform})
        n += readString(in, *name);
    n += readValue(in, effect.jointCount);
    n += readStringList(in, effect.texcoordAttributes);
    n += readStringList(in, effect.samplerUniforms);
    n += readArray(in, effect.texcoordSets);
    n += readArray(in, effect.textureImages);
    n += readColourOrTexture(in, effect.emission);
    n += readColourOrTexture(in, effect.ambient);
    n += readColourOrTexture(in, effect.diffuse);
    n += readColourOrTexture(in, effect.specular);
    n += readEffectFloat(in, effect.shininess);
    n += readColourOrTexture(in, effect.reflective);
    n += readEffectFloat(in, effect.reflectivity);
    n += readColourOrTexture(in, effect.transparent);
    n += readEffectFloat(in, effect.transparency);
    n += readEffectFloat(in, effect.indexOfRefraction);
    n += readValue(in, effect.extraNumber);
    n += readString(in, effect.extraName);
    // Without this chunk the blend mode keeps the value the Effect was created with.
    n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
        if (tag != 1)
            return -1;
        // The blend mode is four bytes; any other length would leave the
        // reader inside the chunk.
        const size_t consumed = readValue(in, effect.blendMode);
        checkLength(consumed, length, "Invalid serialization (effect blend mode length check failed)");
        return static_cast<long long>(consumed);
    });
    return n;
}

size_t readColourOrTexture(BodyStream& in, ColourOrTexture& value) {
    size_t n = readValue(in, value.textureIndex);
    // The sign of the index picks the form. Zero or more means a texture, followed by its name:
    // with the name "wood" that is 4 + 4 + 4 = 12 bytes. A negative index means a colour and a
    // uniform name instead. The fields of the form not used are left untouched.
    if (value.textureIndex >= 0)
        return n + readString(in, value.textureName);
    n += readValue(in, value.colour);
    n += readString(in, value.uniform);
    return n;
}

size_t readEffectFloat(BodyStream& in, EffectFloat& value) {
    size_t n = readValue(in, value.value);
    n += readString(in, value.uniform);
    return n;
}

size_t readLightInstance(BodyStream& in, LightInstance& instance) {
    size_t n = readString(in, instance.name);
    n += readString(in, instance.label);
    instance.light = makeRecord<Light>(in);
    // The light's record, with its own tail, sits in the middle of the instance; the node index
    // and uniform names come after it.
    n += readLight(in, *instance.light);
    n += readValue(in, instance.nodeIndex);
    for (std::string* name :
         {&instance.colourUniform, &instance.constantAttenuationUniform, &instance.linearAttenuationUniform,
          &instance.quadraticAttenuationUniform, &instance.falloffAngleUniform, &instance.falloffExponentUniform,
          &instance.positionUniform, &instance.directionUniform})
        n += readString(in, *name);
    n += skipExtensionChunks(in);
    return n;
}

size_t readLight(BodyStream& in, Light& light) {
    size_t n = readValue(in, light.type);
    n += readString(in, light.name);
    n += readString(in, light.label);
    n += readVector3(in, light.colour);
    n += readValue(in, light.constantAttenuation);
    n += readValue(in, light.linearAttenuation);
    n += readValue(in, light.quadraticAttenuation);
    n += readValue(in, light.falloffAngle);
    n += readValue(in, light.falloffExponent);
    n += skipExtensionChunks(in);
    return n;
}

// --- geometry, controllers, skeleton, animation --------------------------------

size_t readGeometry(BodyStream& in, Geometry& geometry) {
    size_t n = readVertexInputs(in, geometry.inputs);
    n += readArray(in, geometry.vertexData);
    n += readArray(in, geometry.indices);
    n += readArray(in, geometry.extraValues);
    // The vertex count and stride follow the arrays and play no part in reading them: each array
    // is sized by its own count.
    n += readValue(in, geometry.vertexCount);
    n += readValue(in, geometry.stride);
    n += skipExtensionChunks(in);
    return n;
}

size_t readVertexInputs(BodyStream& in, std::vector<VertexInput>& inputs) {
    uint32_t count = 0;
    size_t n = readCount(in, kMinVertexInputBytes, sizeof(VertexInput), count);
    inputs.resize(count);
    for (VertexInput& input : inputs) {
        n += readValue(in, input.offset);
        n += readValue(in, input.extraValue);
        n += readValue(in, input.components);
        n += readString(in, input.semantic);
        // Each input closes with its own tail, so even an input without extra chunks has a zero
        // tag after its semantic.
        n += skipExtensionChunks(in);
    }
    return n;
}

size_t readSkinControllerRecord(BodyStream& in, Controller& controller) {
    auto skin = makeRecord<SkinController>(in);
    // The controller and the local pointer share one object, so the fields filled in below show up
    // in the controller as well.
    controller.skin = skin;
    size_t n = readString(in, controller.name);
    n += readString(in, skin->name);
    n += readValue(in, skin->extraValue);
    n += readStringList(in, skin->jointNames);
    n += readArray(in, skin->jointNodes);
    n += readArray(in, skin->inverseBindMatrices);
    n += readArray(in, skin->extraValues);
    n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
        if (tag != 1 && tag != 2)
            return -1;
        // A skin draws one geometry: plain or morphed, never both, never two.
        if (skin->geometry || skin->morph)
            throw Exception("Multiple definition (controller geometry)");
        size_t consumed = 0;
        if (tag == 1) {
            auto geometry = makeRecord<Geometry>(in);
            consumed = readGeometry(in, *geometry);
            checkLength(consumed, length, "Invalid serialization (controller geometry length check failed)");
            skin->geometry = std::move(geometry);
        } else {
            auto morph = makeRecord<MorphController>(in);
            consumed = readMorphControllerBody(in, *morph);
            checkLength(consumed, length, "Invalid serialization (controller geometry length check failed)");
            skin->morph = std::move(morph);
        }
        return static_cast<long long>(consumed);
    });
    return n;
}

size_t readMorphControllerRecord(BodyStream& in, Controller& controller) {
    auto morph = makeRecord<MorphController>(in);
    controller.morph = morph;
    size_t n = readString(in, controller.name);
    n += readMorphControllerBody(in, *morph);
    n += skipExtensionChunks(in);
    return n;
}

// Has no tail after the target data, because the body is used in two places: a morph controller
// record adds its own tail, while a skin's tag 2 chunk must end exactly here to pass its length
// check.
size_t readMorphControllerBody(BodyStream& in, MorphController& morph) {
    morph.morphGeometry = makeRecord<MorphGeometry>(in);
    size_t n = readMorphGeometry(in, *morph.morphGeometry);
    n += readArray(in, morph.weights);
    n += readArray(in, morph.targetData);
    return n;
}

size_t readMorphGeometry(BodyStream& in, MorphGeometry& geometry) {
    size_t n = readVertexInputs(in, geometry.staticInputs);
    n += readVertexInputs(in, geometry.dynamicInputs);
    n += readArray(in, geometry.staticData);
    n += readArray(in, geometry.dynamicData);
    n += readArray(in, geometry.indices);
    n += readArray(in, geometry.extraValues);
    n += readValue(in, geometry.vertexCount);
    n += readValue(in, geometry.staticStride);
    n += readValue(in, geometry.dynamicStride);
    n += skipExtensionChunks(in);
    return n;
}

size_t readSkeleton(BodyStream& in, Skeleton& skeleton) {
    uint32_t count = 0;
    size_t n = readCount(in, kMinNodeBytes, sizeof(SkeletonNode), count);
    // Nodes are stored as one flat list; the sibling and child links are plain values read as they
    // stand, and may name nodes not yet read.
    skeleton.nodes.resize(count);
    for (SkeletonNode& node : skeleton.nodes) {
        n += readString(in, node.name);
        n += readTransformStack(in, node.transforms);
        n += readValue(in, node.nextSibling);
        n += readValue(in, node.firstChild);
        n += readValue(in, node.opacity);
        n += skipExtensionChunks(in);
    }
    n += readValue(in, skeleton.rootNode);
    n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
        if (tag != 1)
            return -1;
        // The payload is the 64 bytes of one matrix. Without the chunk the matrix keeps its
        // initial value.
        const size_t consumed = readMatrix(in, skeleton.globalMatrix);
        checkLength(consumed, length, "Invalid serialization (skeleton global matrix length check failed)");
        return static_cast<long long>(consumed);
    });
    return n;
}

// Each kind of transform has its own list, and the steps and their names are lists apart. None of
// the counts is compared with another here.
size_t readTransformStack(BodyStream& in, TransformStack& stack) {
    size_t n = readArray(in, stack.matrices);
    n += readArray(in, stack.rotations);
    n += readArray(in, stack.translations);
    n += readArray(in, stack.scales);
    n += readArray(in, stack.steps);
    n += readStringList(in, stack.stepNames);
    n += skipExtensionChunks(in);
    return n;
}

size_t readAnimationLibrary(BodyStream& in, AnimationLibrary& library) {
    uint32_t clipCount = 0;
    // The charge includes one channel and its heap block per clip, as each clip is given its first
    // channel before its channel count is known.
    size_t n = readCount(in, kMinClipBytes, sizeof(AnimationClip) + sizeof(AnimationChannel) + kHeapOverhead, clipCount);
    library.clips.resize(clipCount);
    for (AnimationClip& clip : library.clips) {
        // The first channel's fields are interleaved with the clip's own.
        clip.channels.assign(1, AnimationChannel{});
        n += readString(in, clip.name);
        n += readChannelFields(in, clip.channels[0]);
        n += readValue(in, clip.extraValue1);
        n += readValue(in, clip.extraValue2);
        n += readValue(in, clip.channels[0].kind);
        uint32_t channelCount = 0;
        n += readValue(in, channelCount);
        // The first channel's fields are in the file even when the clip has no channels, so they
        // are read above and thrown away here.
        if (channelCount == 0) {
            clip.channels.clear();
        } else {
            // The count includes the channel already read, so only the others must still fit: a
            // count of 3 needs at least 2 * 48 = 96 bytes. This is why readCount is not used.
            if (uint64_t(channelCount - 1) * kMinChannelBytes > in.remaining())
                endOfStream();
            in.charge(uint64_t(channelCount) * sizeof(AnimationChannel));
            // Resizing keeps channel 0 with the fields it already has; the loop fills in the rest
            // from 1.
            clip.channels.resize(channelCount);
            for (uint32_t c = 1; c < channelCount; ++c) {
                n += readChannelFields(in, clip.channels[c]);
                n += readValue(in, clip.channels[c].kind);
            }
        }
        // Must come after the channels, since its size follows from their final number: 8 bytes
        // per channel, so 3 channels need a length of exactly 24 and a clip without channels needs
        // 0. Here the length is checked before the payload is read.
        n += readTail(in, [&](uint8_t tag, uint32_t length) -> long long {
            if (tag != 1)
                return -1;
            // The same text as the skin's geometry check, as the files have it.
            checkLength(8 * uint64_t(clip.channels.size()), length,
                        "Invalid serialization (controller geometry length check failed)");
            size_t consumed = 0;
            for (AnimationChannel& channel : clip.channels) {
                consumed += readValue(in, channel.morphElement);
                consumed += readValue(in, channel.morphWeight);
            }
            return static_cast<long long>(consumed);
        });
    }
    n += readValue(in, library.extraValue);
    n += skipExtensionChunks(in);
    return n;
}

// --- container ------------------------------------------------------------------

void readBlock(std::istream& input, StreamBackend& backend) {
    if (input.bad())
        throw Exception("Bad input stream");
    uint32_t lengths[2] = {0, 0};
    input.read(reinterpret_cast<char*>(lengths), sizeof(lengths));
    if (!input)
        throw Exception("Compressed data of incorrect length");
    // The uncompressed length comes first in the file.
    const uint32_t uncompressedLength = lengths[0];
    const uint32_t compressedLength = lengths[1];
    // Both lengths are checked against the limits before a byte of the block
    // is read: a declared length alone must not make the reader take it in.
    if (compressedLength > kMaxCompressedLength)
        throw Exception("Compressed data of incorrect length");
    if (uncompressedLength > kMaxUncompressedLength)
        throw Exception("Scene body too large (over 64 MiB)");
    // Stops a small block that claims a huge result before the output buffer is allocated. A
    // compressed length of 0 allows only an uncompressed length of 0.
    if (uncompressedLength > kMaxExpansion * compressedLength)
        throw Exception("Unable to uncompress data");

    // Read in pieces up to what the stream really holds, so that a length
    // read from the file never decides an allocation by itself.
    std::vector<unsigned char> compressed;
    constexpr size_t kPiece = 1 << 20;
    while (compressed.size() < compressedLength) {
        // A block of 2.5 MiB is read as 1, 1 and 0.5 MiB. A stream that ends early has cost at
        // most one piece more than it held.
        const size_t want = std::min<size_t>(kPiece, compressedLength - compressed.size());
        const size_t have = compressed.size();
        compressed.resize(have + want);
        input.read(reinterpret_cast<char*>(compressed.data() + have), static_cast<std::streamsize>(want));
        if (static_cast<size_t>(input.gcount()) != want)
            throw Exception("Compressed data of incorrect length");
    }

    // At least one byte, so that uncompress has a real destination even for a declared length of
    // 0.
    std::shared_ptr<char[]> block(new char[std::max<uint32_t>(uncompressedLength, 1)]);
    // Goes in as the room in the block and comes back as the bytes written. More data than
    // declared makes uncompress fail; less is caught by the comparison below, which also ensures
    // that no uninitialised byte of the block is ever handed on.
    uLongf produced = uncompressedLength;
    if (uncompress(reinterpret_cast<Bytef*>(block.get()), &produced, compressed.data(), compressed.size()) != Z_OK)
        throw Exception("Unable to uncompress data");
    if (produced != uncompressedLength)
        throw Exception("Uncompressed data of incorrect length");
    backend.setBuffer(std::move(block), uncompressedLength);
}

void readBody(BodyStream& body, SceneFile& file) {
    if (body.bad())
        throw std::runtime_error("Bad input stream");
    // Everything is built in a local result and moved out at the very end, so the caller's file is
    // unchanged if any reader or the validation throws.
    SceneFile result;
    result.scene = std::make_unique<Scene>();
    // The byte counts returned at this level are ignored, as no enclosing chunk has a length to
    // compare them with.
    readValue(body, result.modelScale);
    readScene(body, *result.scene);
    readAnimationLibrary(body, result.animations);
    readTail(body, [&](uint8_t tag, uint32_t length) -> long long {
        if (tag != 1)
            return -1;
        // The chunk is a flag: its presence alone sets the value, so it must have no payload.
        // Returning 0 marks it as handled.
        if (length != 0)
            throw std::runtime_error("Invalid serialization");
        result.cullBackFaces = true;
        return 0;
    });
    // Has to run once the scene, animations and tail are all in, and before the result replaces
    // the caller's file.
    validateSceneFile(result);
    file = std::move(result);
}

void readSceneFile(std::istream& input, SceneFile& file) {
    if (!input)
        throw Exception("Bad input stream");
    uint32_t header[2] = {0, 0};
    input.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!input)
        throw Exception("Unable to read magic numbers");
    constexpr uint32_t kMagic = 0x0046474C; // "LGF\0"
    // Only the low 16 bits are the version; the high ones are ignored, so 0x00010003 counts as
    // version 3. Versions 2 to 4 are all read by the same code, and the number is not passed on.
    const uint32_t version = header[1] & 0xFFFF;
    if (header[0] != kMagic || version < 2 || version > 4)
        throw Exception("Incorrect magic number or version");
    // Declared before the body stream that reads from it, so that it is destroyed after it. It is
    // filled by readBlock before the stream is made.
    StreamBackend backend;
    readBlock(input, backend);
    BodyStream body(backend);
    readBody(body, file);
}

} // namespace orvanta::graphics::serializer
