#pragma once

// Posing a scene after the animation has written its values: a world matrix
// and an opacity for every node, down the node hierarchy, and the morph blend
// that mixes each morphed element's targets and gathers the result into its
// dynamic vertex stream. The scene must have passed the reader's validation.

#include <vector>

#include "core/graphics/scenerecords.h"

namespace orvanta::graphics::render {

// The product of a node's transform steps in order, from the identity.
Matrix4 computeLocalMatrix(const TransformStack& stack);

// Fills one world matrix and one opacity per node reached from the root (its
// siblings included); entries of nodes not reached are left as they are.
void computePose(std::vector<Matrix4>& worldMatrices, std::vector<float>& opacities, const Skeleton& skeleton);

// Blends and gathers the morphs of every element.
void applyMorphs(VisualScene& visualScene);

// blended <- sum over targets of weight x target, with the base weight set
// to 1 minus the others first; `blended` is sized on first use.
void blendMorphTargets(std::vector<float>& blended, std::vector<float>& weights, const std::vector<float>& targetData);

// Copies the blended vertices named by the gather list into the dynamic stream.
void gatherMorphedVertices(MorphGeometry& geometry, const std::vector<float>& blended);

} // namespace orvanta::graphics::render
