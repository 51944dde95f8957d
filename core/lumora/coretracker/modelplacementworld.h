#pragma once

// The stand-in world of a fixed placement: the trained picture held at a fixed pose instead of a recognised one.

#include "core/lumora/worldmodel/contentrecords.h"

#include <string>

namespace orvanta::lumora {

class ModelPlacementWorld : public Augmentable {
public:
    static constexpr const char* kWorldId = "Fixed";
    static constexpr const char* kLinkId = "FixedLink";
    static constexpr const char* kNimboId = "FixedNimbo";
    static constexpr const char* kPartition = "FixedPartition";

    const std::string& getWorldId() const override { return m_worldId; }
    const Vector3d* getModelGeometry() const override { return m_geometry; }
    void setModelGeometry(const Vector3d& origin, const Vector3d& x, const Vector3d& y) {
        m_geometry[0] = origin;
        m_geometry[1] = x;
        m_geometry[2] = y;
    }

private:
    Vector3d m_geometry[3] = {Vector3d(0, 0, 0), Vector3d(0, 0, 0), Vector3d(0, 0, 0)};
    std::string m_worldId = kWorldId;
};

} // namespace orvanta::lumora
