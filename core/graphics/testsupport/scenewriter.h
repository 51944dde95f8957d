#pragma once

// Test support: writes scene files from the in-memory records, the exact
// mirror of the reader, and builds the fixture scenes the tests use. No
// product code writes scene files.

#include <cstdint>
#include <string>
#include <vector>

#include "core/graphics/scenerecords.h"

namespace orvanta::graphics::testsupport {

// Little-endian bytes, as the reader expects them.
class ByteWriter {
public:
    void u8(uint8_t v) { m_bytes.push_back(v); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    void str(const std::string& s);
    void strList(const std::vector<std::string>& list);
    void vec3(const Vector3& v);
    void mat4(const Matrix4& m);
    template <typename T> void podArray(const std::vector<T>& values) {
        u32(static_cast<uint32_t>(values.size()));
        raw(values.data(), values.size() * sizeof(T));
    }
    // One extension chunk: tag, length, payload.
    void chunk(uint8_t tag, const std::vector<uint8_t>& payload);
    void end() { u8(0); } // the zero tag that ends a tail
    void raw(const void* data, size_t size);
    void append(const std::vector<uint8_t>& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Record writers; each writes the tail chunks that the record's contents
// call for (a geometry, a controller, alternatives, a blend mode ...).
void writeScene(ByteWriter& out, const Scene& scene);
void writeImage(ByteWriter& out, const Image& image);
void writeVisualScene(ByteWriter& out, const VisualScene& visualScene);
void writeSceneElement(ByteWriter& out, const SceneElement& element);
void writeEffect(ByteWriter& out, const Effect& effect);
void writeLightInstance(ByteWriter& out, const LightInstance& instance);
void writeGeometry(ByteWriter& out, const Geometry& geometry);
void writeSkinControllerRecord(ByteWriter& out, const std::string& name, const SkinController& skin);
void writeMorphControllerRecord(ByteWriter& out, const std::string& name, const MorphController& morph);
void writeMorphControllerBody(ByteWriter& out, const MorphController& morph);
void writeSkeleton(ByteWriter& out, const Skeleton& skeleton);
void writeAnimationLibrary(ByteWriter& out, const AnimationLibrary& library);

// The decompressed body, and the whole file around it.
std::vector<uint8_t> writeBody(const SceneFile& file);
std::vector<uint8_t> writeSceneFile(const SceneFile& file, uint32_t version = 4);
// A file around any body bytes, with the lengths the header announces.
std::vector<uint8_t> wrapBody(const std::vector<uint8_t>& body, uint32_t version = 4);

// Fixtures. Each is a complete, valid scene.
// A textured quad of side 2 centred on the origin in the z = 0 plane, drawn
// with one program that samples a 2x2 RGBA image and takes an opacity.
SceneFile texturedQuadScene();
// Two joints on a chain along x; the quad's right half follows joint 1.
SceneFile twoJointSkinScene();
// A quad whose dynamic stream is blended from twelve morph targets.
SceneFile twelveWeightMorphScene();
// The quad with a clip of two channels: a rotation of the root node about z
// (0 to 90 degrees over 1 s, linear) and morph weight 1 of the morph fixture.
SceneFile animatedMorphScene();
// A program slot with three alternatives.
SceneFile programAlternativesScene();
// A scene to look at: a textured, lit box standing on y = 0 with a pole,
// turning about the vertical axis (a full turn in 4 s), and a skinned flag of
// three joints that waves (1 s a beat), lit by a directional light from the
// upper left and an ambient light; 0.7 units wide, 1.3 high.
SceneFile sampleScene();

} // namespace orvanta::graphics::testsupport
