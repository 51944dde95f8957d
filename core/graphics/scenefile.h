#pragma once

// Reading three-dimensional scene files: the bytes "LGF" and a zero byte, a
// version (2, 3 or 4 in its low 16 bits), the lengths of one zlib block, and
// the block, which holds the model scale, the Scene record, the animation
// library and the body's extension chunks. Values are little-endian and read
// as they lie; most records end with a list of extension chunks (a tag byte,
// a 32-bit length and a payload; tag 0 ends the list).
//
// Files come from content services: every count, length and size is checked
// against the bytes that are really left before anything is allocated, the
// memory the records take in all is capped, and a validation pass refuses
// indices that point outside their lists, so that the renderer can trust what
// it is handed.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/graphics/scenerecords.h"

namespace orvanta::graphics::serializer {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// The largest body accepted, and the largest expansion of the compressed
// block (deflate cannot expand by more than about 1032 to 1). Scenes of
// overlays are a few megabytes; the caps keep a hostile file's whole read
// (compressed bytes, body and records) within a few hundred megabytes.
inline constexpr uint64_t kMaxUncompressedLength = 64ull << 20;
inline constexpr uint64_t kMaxExpansion = 1032;
// The largest compressed block: deflate's worst case for the largest body.
inline constexpr uint64_t kMaxCompressedLength =
    kMaxUncompressedLength + (kMaxUncompressedLength >> 12) + (kMaxUncompressedLength >> 14) + 13;
// The most memory the records of one file may take. A record takes several
// times its smallest size on disk (an empty string is 4 bytes there and 32 in
// memory), so counts that fit the body could still ask for gigabytes.
inline constexpr uint64_t kMaxRecordMemory = 128ull << 20;

// A read-only stream buffer over the whole decompressed block, which it keeps
// alive.
class StreamBackend : public std::streambuf {
public:
    void setBuffer(std::shared_ptr<char[]> buffer, size_t length);
    // Bytes between the read position and the end of the block.
    size_t remaining() const { return static_cast<size_t>(egptr() - gptr()); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    int_type underflow() override;

private:
    std::shared_ptr<char[]> m_buffer;
};

// The stream the record readers take: an input stream over a backend that
// can say how many bytes are left.
class BodyStream : public std::istream {
public:
    explicit BodyStream(StreamBackend& backend) : std::istream(&backend), m_backend(backend) {}
    size_t remaining() const { return m_backend.remaining(); }
    // Adds the memory of records about to be allocated to the file's total;
    // throws Exception once the total passes kMaxRecordMemory.
    void charge(uint64_t bytes);

private:
    StreamBackend& m_backend;
    uint64_t m_charged = 0;
};

// The whole file: header, block and body. Throws Exception (and, for the two
// body checks that say so, std::runtime_error) on any fault; file's scene is
// set only once everything was read and validated.
void readSceneFile(std::istream& input, SceneFile& file);

// One compressed block from the input into the backend.
void readBlock(std::istream& input, StreamBackend& backend);

// The body: model scale, scene, animation library, extension chunks.
void readBody(BodyStream& body, SceneFile& file);

// Refuses, with "Invalid serialization (index out of range)", any index that
// points outside its list, links that do not form a tree, and sizes that would
// make uploads, blends or palettes read or write outside their data.
void validateSceneFile(const SceneFile& file);

// Primitives and records. Each returns the bytes it consumed.
size_t readTag(BodyStream& in, uint8_t& tag);
size_t skipExtensionChunks(BodyStream& in);
size_t readString(BodyStream& in, std::string& value);
size_t readStringList(BodyStream& in, std::vector<std::string>& values);
size_t readArray(BodyStream& in, std::vector<uint8_t>& values);
size_t readArray(BodyStream& in, std::vector<uint16_t>& values);
size_t readArray(BodyStream& in, std::vector<uint32_t>& values);
size_t readArray(BodyStream& in, std::vector<float>& values);
size_t readArray(BodyStream& in, std::vector<ShaderProgramRef>& values);
size_t readArray(BodyStream& in, std::vector<Vector3>& values);
size_t readArray(BodyStream& in, std::vector<AxisAngle>& values);
size_t readArray(BodyStream& in, std::vector<Matrix4>& values);

size_t readScene(BodyStream& in, Scene& scene);
size_t readImage(BodyStream& in, Image& image);
size_t readVisualScene(BodyStream& in, VisualScene& visualScene);
size_t readSceneElement(BodyStream& in, SceneElement& element);
size_t readMaterialBinding(BodyStream& in, MaterialBinding& binding);
size_t readEffect(BodyStream& in, Effect& effect);
size_t readColourOrTexture(BodyStream& in, ColourOrTexture& value);
size_t readEffectFloat(BodyStream& in, EffectFloat& value);
size_t readLightInstance(BodyStream& in, LightInstance& instance);
size_t readLight(BodyStream& in, Light& light);

size_t readGeometry(BodyStream& in, Geometry& geometry);
size_t readVertexInputs(BodyStream& in, std::vector<VertexInput>& inputs);
size_t readSkinControllerRecord(BodyStream& in, Controller& controller);
size_t readMorphControllerRecord(BodyStream& in, Controller& controller);
size_t readMorphControllerBody(BodyStream& in, MorphController& morph);
size_t readMorphGeometry(BodyStream& in, MorphGeometry& geometry);
size_t readSkeleton(BodyStream& in, Skeleton& skeleton);
size_t readTransformStack(BodyStream& in, TransformStack& stack);
size_t readAnimationLibrary(BodyStream& in, AnimationLibrary& library);

} // namespace orvanta::graphics::serializer
