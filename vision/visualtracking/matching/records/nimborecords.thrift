// Training data of a trained image model: the record in the data section of
// a model file. Model files are produced by the trainer; the engine only reads
// them (the builder in tools/ writes them for tests and demos).

namespace cpp lumora_serialization

struct Vector3 {
  1: double x,
  2: double y,
  3: double z,
}

// Model edges are carried in the file but not used by the engine.
struct Edge {
  1: Vector3 start,
  2: Vector3 end_,  // "end" is a reserved word of the IDL
}

struct NimboViewpointBinTrainingBlob {
  1: binary positiveFeatures,
  2: binary negativeFeatures,
  3: binary reservedBlob3,
  4: binary reservedBlob4,
  5: list<i32> neighbours,
  6: double scale,
  7: double viewDirectionX,
  8: double viewDirectionY,
  9: double viewDirectionZ,
  10: double upDirectionX,
  11: double upDirectionY,
  12: double upDirectionZ,
  13: i16 positiveClass1Count,
  14: i16 positiveClass2Count,
  15: i16 negativeClass1Count,
  16: i16 negativeClass2Count,
}

struct NimboVerificationTests {
  1: i32 resultCount,
  2: binary points,
  3: binary pixelTests,
  4: i32 firstPixelTestResult,
  5: binary combinationProgram,
  6: binary orientedPoints,
  9: i16 testParameter = -1,
  10: bool enabled = true,
}

struct NimboVerificationTestsPerObjectEnvironment {
  1: NimboVerificationTests tests,
  2: list<NimboVerificationTests> shadeTests,
}

struct NimboWatermarkingTest {
  1: binary positions,
  2: binary bits,
  3: binary factors,
}

struct NimboThresholdData {
  1: double threshold1,
  2: double threshold2,
  3: double threshold3,
  4: double threshold4,
  5: double threshold5,
  6: double threshold6,
}

struct NimboAlignmentMarkInfo {
  1: bool present,
  2: double value,
}

struct NimboVerificationImageData {
  1: binary image,
  2: i16 width,
  3: i16 height,
  4: i16 regionWidth,
  5: i16 regionHeight,
  6: i16 margin,
  7: binary alphaChannelImage,
  8: binary maskImage,
}

struct NimboColourVerificationTest {
  1: i8 colourClass,
  2: Vector3 position,
  3: i16 threshold,
}

struct NimboWorldModelDataBlob {
  1: list<NimboViewpointBinTrainingBlob> viewpointBins,
  2: i32 thresholdReference,
  3: list<Edge> edges,
  4: i32 twoPyramidLevels,
  5: double modelScale,
  6: list<Vector3> boundingBoxCorners,
  7: double featureCoordinateScale,
  8: NimboVerificationTests verificationTests,
  9: i32 flags = 127,
  10: list<NimboViewpointBinTrainingBlob> extraViewpointBins,
  11: i32 countParameter = 10000,
  12: bool databaseModel = true,
  13: NimboWatermarkingTest watermarkingTest,
  14: bool reservedFlag,
  15: list<NimboThresholdData> oldThresholdData,
  16: NimboAlignmentMarkInfo alignmentMark,
  17: bool modelFlag,
  18: list<NimboThresholdData> thresholdData,
  19: i32 fastBarrier = 40,
  20: i32 densityFactor,
  21: NimboVerificationImageData verificationImageData,
  22: list<NimboVerificationTests> whiteBackgroundVerificationTests,
  23: list<NimboVerificationTestsPerObjectEnvironment> objectEnvironmentVerificationTests,
  24: list<NimboColourVerificationTest> colourVerificationTests,
  25: list<Vector3> extraPoints,
}
