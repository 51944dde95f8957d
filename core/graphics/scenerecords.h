#pragma once

// The records of a three-dimensional scene file as the reader fills them and
// the model renderer consumes them. Lists keep file order; indices are 0-based
// positions in the lists they name. Records marked shared are held through
// shared pointers so that the renderer may share them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::graphics {

using Vector3 = numerics::Vector<3, float>;
using Matrix4 = numerics::Matrix<4, 4, float>;

// --- geometry, controllers, skeleton, animation -------------------------------

struct VertexInput {
    uint32_t offset = 0; // byte offset of the attribute inside a vertex
    uint32_t extraValue = 0;
    uint32_t components = 0; // number of float components
    std::string semantic;
};

struct Geometry {
    std::vector<VertexInput> inputs;
    std::vector<uint8_t> vertexData;
    std::vector<uint16_t> indices;
    std::vector<uint32_t> extraValues;
    uint32_t vertexCount = 0;
    uint32_t stride = 0;
};

// Two vertex streams sharing one index list: a static one uploaded once and a
// dynamic one refilled from the morph blend.
struct MorphGeometry {
    std::vector<VertexInput> dynamicInputs;
    std::vector<VertexInput> staticInputs;
    uint32_t staticStride = 0;
    uint32_t dynamicStride = 0;
    std::vector<uint8_t> staticData;
    std::vector<uint8_t> dynamicData;
    std::vector<uint16_t> indices;
    std::vector<uint32_t> extraValues; // the gather list: dynamic vertex k shows blended vertex extraValues[k]
    uint32_t vertexCount = 0;
};

struct MorphController {
    std::shared_ptr<MorphGeometry> morphGeometry;
    std::vector<float> weights;    // a multiple of 12; entry 0 is the base weight
    std::vector<float> targetData; // interleaved for blending, twelve targets at a time
    std::vector<float> blended;    // run time: sized on the first blend
};

struct SkinController {
    std::string name;
    uint32_t extraValue = 0;
    std::vector<std::string> jointNames;
    std::vector<uint32_t> jointNodes;
    std::vector<Matrix4> inverseBindMatrices;
    std::vector<uint32_t> extraValues;
    std::shared_ptr<Geometry> geometry;
    std::shared_ptr<MorphController> morph;
};

struct Controller {
    std::string name;
    std::shared_ptr<SkinController> skin;
    std::shared_ptr<MorphController> morph;
};

enum TransformStepKind : uint32_t {
    kMatrixStep = 1,
    kRotationStep = 2,
    kTranslationStep = 3,
    kScaleStep = 4,
};

struct AxisAngle {
    Vector3 axis;
    float angle = 0.0f; // degrees
};

struct TransformStack {
    std::vector<Matrix4> matrices;
    std::vector<AxisAngle> rotations;
    std::vector<Vector3> translations;
    std::vector<Vector3> scales;
    std::vector<uint32_t> steps; // TransformStepKind values; the k-th step of a kind uses entry k of its list
    std::vector<std::string> stepNames;
};

struct SkeletonNode {
    std::string name;
    TransformStack transforms;
    int32_t nextSibling = -1;
    int32_t firstChild = -1;
    float opacity = 1.0f;
};

struct Skeleton {
    Matrix4 globalMatrix = Matrix4::identity();
    std::vector<SkeletonNode> nodes;
    int32_t rootNode = -1;
};

enum AnimationChannelKind : uint32_t {
    kTransformStepChannel = 0,
    kNodeOpacityChannel = 1,
    kMorphWeightChannel = 2,
};

struct AnimationChannel {
    std::string name;
    uint32_t extraValue = 0;
    int32_t node = -1;
    int32_t step = -1;
    int32_t stepEntry = -1;
    int32_t component = -1;               // -1: the whole vector; 0..2: one component
    std::vector<uint32_t> interpolations; // per key: non-zero for a linear segment to the next key
    std::vector<float> times;
    std::vector<Matrix4> matrixValues;
    std::vector<Vector3> vectorValues;
    std::vector<float> floatValues;
    uint32_t kind = kTransformStepChannel;
    int32_t morphElement = -1;
    int32_t morphWeight = -1;
};

struct AnimationClip {
    std::string name;
    uint32_t extraValue1 = 0;
    uint32_t extraValue2 = 0;
    std::vector<AnimationChannel> channels;
};

struct AnimationLibrary {
    std::vector<AnimationClip> clips;
    int32_t extraValue = -1;
};

// --- scene, images, elements, effects, lights ---------------------------------

struct Image {
    imageprocessing::SharedImage<0> pixels;
    std::string name;
};

struct ShaderProgramRef {
    uint32_t vertexShader = 0;
    uint32_t fragmentShader = 0;
};

struct ColourOrTexture {
    std::string textureName;
    int32_t textureIndex = -1; // negative: a colour
    float colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::string uniform;
};

struct EffectFloat {
    float value = 0.0f;
    std::string uniform;
};

// Binds an element's data to the names its program uses; an empty name means
// the value is not passed.
struct Effect {
    uint32_t extraValue = 0;
    uint32_t programIndex = 0;
    std::string opacityUniform;
    std::string modelViewProjectionUniform;
    std::string modelViewUniform;
    std::string normalMatrixUniform;
    std::string jointPaletteUniform;
    std::string positionAttribute;
    std::string normalAttribute;
    std::string tangentAttribute;
    std::string binormalAttribute;
    std::string texTangentAttribute;
    std::string texBinormalAttribute;
    std::string ambientLightUniform;
    uint32_t jointCount = 0;
    std::vector<std::string> texcoordAttributes;
    std::vector<std::string> samplerUniforms;
    std::vector<uint32_t> texcoordSets;
    std::vector<uint32_t> textureImages;
    ColourOrTexture emission;
    ColourOrTexture ambient;
    ColourOrTexture diffuse;
    ColourOrTexture specular;
    EffectFloat shininess;
    ColourOrTexture reflective;
    EffectFloat reflectivity;
    ColourOrTexture transparent;
    EffectFloat transparency;
    EffectFloat indexOfRefraction;
    std::string extraName;
    uint32_t extraNumber = 0;
    uint32_t blendMode = 0;
};

struct MaterialBinding {
    std::string label1;
    std::string label2;
    Effect effect;
};

struct SceneElement {
    std::string name;
    std::string label1;
    std::string label2;
    std::string label3;
    std::vector<std::shared_ptr<SkinController>> skins;
    uint32_t nodeIndex = 0;
    MaterialBinding material;
    std::shared_ptr<Geometry> geometry;
    std::shared_ptr<Controller> controller;
    std::string skeletonRootName;
    uint32_t skeletonRootNode = 0;
};

enum LightType : uint32_t {
    kAmbientLight = 1,
    kDirectionalLight = 2,
    kPointLight = 3,
    kSpotLight = 4,
};

struct Light {
    uint32_t type = 0;
    std::string name;
    std::string label;
    Vector3 colour;
    float constantAttenuation = 1.0f;
    float linearAttenuation = 0.0f;
    float quadraticAttenuation = 0.0f;
    float falloffAngle = 0.0f;
    float falloffExponent = 0.0f;
};

struct LightInstance {
    std::string name;
    std::string label;
    std::shared_ptr<Light> light;
    uint32_t nodeIndex = 0;
    std::string colourUniform;
    std::string constantAttenuationUniform;
    std::string linearAttenuationUniform;
    std::string quadraticAttenuationUniform;
    std::string falloffAngleUniform;
    std::string falloffExponentUniform;
    std::string positionUniform;
    std::string directionUniform;
};

// The visual scene's flag that hands the camera colour to the programs.
inline constexpr uint32_t kVisualSceneCameraColour = 2;

struct VisualScene {
    std::string name;
    Skeleton skeleton;
    std::vector<SceneElement> elements;
    std::vector<LightInstance> lights;
    uint32_t flags = 0;
    Vector3 cameraColour;
};

struct Scene {
    std::vector<std::shared_ptr<Image>> images;
    std::string name;
    std::shared_ptr<VisualScene> visualScene;
    std::vector<std::string> vertexShaderSources;
    std::vector<std::string> fragmentShaderSources;
    std::vector<std::vector<ShaderProgramRef>> programs; // per slot: its alternatives, first entry first
};

// What a scene file holds.
struct SceneFile {
    std::unique_ptr<Scene> scene;
    AnimationLibrary animations;
    float modelScale = 1.0f;
    bool cullBackFaces = false;
};

} // namespace orvanta::graphics
