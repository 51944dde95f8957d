#pragma once

// Turns a scene read from a scene file into OpenGL ES objects and keeps what
// one animated model needs between frames: programs from the shader cache,
// textures, one vertex buffer per mesh part, uniform locations and material
// values per element; each update poses the scene, each draw orders the
// elements for blending and draws them. Used on the GL thread only.

#include <memory>
#include <vector>

#include "core/graphics/animationsplines.h"
#include "core/graphics/scenerecords.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/graphics/render/uniforms.h"

namespace orvanta::graphics {

// A skin matrix: the first three rows of a 4x4 matrix.
struct SkinMatrix {
    float rows[12];
};

struct MeshPart {
    std::unique_ptr<render::VertexBuffer> vertexBuffer;
    std::vector<SkinMatrix> palette; // jointCount entries
};

struct DrawRecord {
    render::Program* program = nullptr;
    std::unique_ptr<render::UniformContainer> drawUniforms;
    std::unique_ptr<render::UniformContainer> materialUniforms;
    GLint mvpLocation = -1;
    GLint modelViewLocation = -1;
    GLint normalMatrixLocation = -1;
    GLint paletteLocation = -1;
    GLint ambientLocation = -1;
    GLint cameraColourLocation = -1;
    // Per light parameter (colour, three attenuations, falloff angle and
    // exponent, position, direction), one location per light instance.
    std::vector<GLint> lightLocations[8];
    GLint opacityLocation = -1;
    int jointCount = 0;
    std::vector<GLint> samplerLocations;
    std::vector<std::shared_ptr<render::Texture>> textures;
    std::vector<MeshPart> meshParts;
    int nodeIndex = 0;
};

struct DrawOrderEntry {
    float key;
    int32_t blendMode;
    int32_t element;
};

// The order elements are drawn in: blend mode 5 first, then 0, then the
// other modes, then 6; within a group the larger key first.
bool drawOrderLess(const DrawOrderEntry& a, const DrawOrderEntry& b);

class ModelRenderer {
public:
    ModelRenderer();
    ~ModelRenderer();
    ModelRenderer(const ModelRenderer&) = delete;
    ModelRenderer& operator=(const ModelRenderer&) = delete;

    // Builds every GL object from the scene file, which must outlive the
    // renderer and have passed the reader's validation. Throws on the
    // failures of the scene ("Missing model scene", "Scene is Empty", ...)
    // and lets the GL wrappers' and the shader cache's exceptions through.
    void prepare(SceneFile& sceneFile, bool looping);

    // Poses the scene for `time` seconds of animation.
    void update(float time);

    // Draws the posed model; modelView and projection are 16 floats, row-major.
    // With setGLState 1 the depth, culling and blending state is set up before
    // and partly restored after.
    void draw(const float* modelView, const float* projection, float opacity, int setGLState);

    const render::AnimationPlayer* animation() const { return m_animation.get(); }
    const std::vector<Matrix4>& nodeWorld() const { return m_nodeWorld; }
    const std::vector<DrawRecord>& drawRecords() const { return m_drawRecords; }
    const std::vector<DrawOrderEntry>& drawOrder() const { return m_drawOrder; }

private:
    void buildRecord(DrawRecord& record, const SceneElement& element);
    void buildMeshParts(DrawRecord& record, const SceneElement& element);
    void prime(DrawRecord& record, const SceneElement& element);
    void storeMaterialValues(DrawRecord& record, float opacity, const Matrix4& S, float k);

    Scene* m_scene = nullptr;
    std::unique_ptr<render::AnimationPlayer> m_animation;
    float m_modelScale = 1.0f;
    Skeleton m_skeleton;
    std::vector<float> m_nodeOpacity;
    std::vector<Matrix4> m_nodeWorld;
    bool m_cullBackFaces = false;
    std::vector<DrawOrderEntry> m_drawOrder;
    std::vector<DrawRecord> m_drawRecords;
    std::vector<std::shared_ptr<render::Program>> m_programs;
    std::vector<std::shared_ptr<render::Texture>> m_textures;
};

} // namespace orvanta::graphics
