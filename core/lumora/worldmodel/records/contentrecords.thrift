// Stored content records of the product core: nimbos with their links and
// calls to action, overlays, world-model metadata, and the link records kept
// by earlier versions (read only). Vector3 is the model files' own.

include "vision/visualtracking/matching/records/nimborecords.thrift"

namespace cpp lumora_serialization

struct Location {
  1: double latitude,
  2: double longitude,
}

struct CallToActionBinding {
  1: i32 trigger,
  2: i32 type,
  3: list<string> ctaArgs,
  4: string triggerValue,
}

struct AttachToBinding {
  1: string target,
  2: nimborecords.Vector3 origin,
  3: i32 fillMode,
}

struct Link {
  1: string id,
  2: string overlayId,
  3: i32 layer,
  4: list<nimborecords.Vector3> anchorPoints,
  5: bool hideOnStart = false,
  6: bool fadeOnStart = true,
  7: bool hasUnitSquareAnchorPoints = false,
  8: bool attached = false,
  9: AttachToBinding attachment,
  10: list<CallToActionBinding> ctaBindings,
  11: string assetId,
}

struct Nimbo {
  1: string id,
  2: string revision,
  3: string worldId,
  4: list<Link> links,
  5: i32 priority,
  6: i32 weight,
  7: string partition,
  8: i32 cacheVersion,
  9: bool detachable = false,
  10: string viewport,
}

struct Overlay {
  1: string id,
  2: string revision,
  3: i32 type,
  4: string augDataURL,
  5: string augDataStreamingURL,
  6: bool loops = false,
  7: bool noPreload = false,
  8: bool hasLocalData = false,
}

struct WorldModelMetaData {
  1: string worldId,
  2: string revisionId,
  4: optional Location location,
  5: optional double heading,
}

struct AttachToBindingLink {
  1: string target,
  2: nimborecords.Vector3 origin,
  3: i32 fillMode,
}

struct CallToActionBindingLink {
  1: i32 trigger,
  2: i32 type,
  3: list<string> ctaArgs,
  4: string triggerValue,
}

struct AugmentationLink {
  1: string id,
  2: string nimboRevision,
  3: string worldId,
  4: string overlayId,
  5: i32 type,
  6: list<nimborecords.Vector3> anchorPoints,
  7: list<string> channelIds,
  8: list<CallToActionBindingLink> ctaBindings,
  9: string unused9,
  10: string augDataURL,
  11: i32 layer,
  12: bool loops = true,
  13: bool noPreload = false,
  14: string unused14 = "0",
  15: bool unused15 = false,
  16: string augDataStreamingURL,
  17: bool hideOnStart = false,
  18: bool fadeOnStart = true,
  19: bool hasUnitSquareAnchorPoints = false,
  20: bool attached = false,
  21: AttachToBindingLink attachment,
  22: string nimboId,
  23: i32 priority = 50,
  24: i32 recordVersion = 0,
  25: i32 weight = 1,
  26: string partition,
  27: bool hasLocalData = false,
}
