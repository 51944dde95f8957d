#pragma once

// Fuzz targets of the loaders that read outside data: trained model files
// (container, training record, feature records, conversion, and a detection
// with the loaded model on a fixed frame; histogram models loaded and
// detected), image files and image bytes, and the content the product core reads (scene
// files, tar archives of overlay data, the stored content records, and media
// sources through the decoder under a source policy). Each takes any
// bytes and must return without crashing, aborting or allocating without
// bound; refusals are expected and silent. std::bad_alloc passes through, so
// that an allocation sized from the input shows as a finding.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora::fuzz {

using FuzzTarget = int (*)(const uint8_t* data, size_t size);

int fuzzModelContainer(const uint8_t* data, size_t size);
int fuzzModelRecord(const uint8_t* data, size_t size);
int fuzzFeatureRecords(const uint8_t* data, size_t size);
int fuzzModelConversion(const uint8_t* data, size_t size);
int fuzzModelDetection(const uint8_t* data, size_t size);
int fuzzImageLoad(const uint8_t* data, size_t size);
// Encoded image bytes as the kit's models decode their thumbnails.
int fuzzImageData(const uint8_t* data, size_t size);
// Whole "OS" and "HO" model files: loading, the trackable model and the
// histogram database's record; and a detection with the loaded model.
int fuzzHistModel(const uint8_t* data, size_t size);
int fuzzHistModelDetection(const uint8_t* data, size_t size);

int fuzzSceneFile(const uint8_t* data, size_t size);
int fuzzTarArchive(const uint8_t* data, size_t size);
int fuzzContentRecords(const uint8_t* data, size_t size);
int fuzzMediaSource(const uint8_t* data, size_t size);
// One raw HTTP request to the content service, answered without a socket.
int fuzzContentRequest(const uint8_t* data, size_t size);

// The data layer's readers: the resource manager's archive extraction and the XML tree.
int fuzzResourceArchive(const uint8_t* data, size_t size);
int fuzzXMLTree(const uint8_t* data, size_t size);

// A folder of this process's own for inputs that are files, removed when the process ends.
std::string scratchFolder();

// The target of a name ("modelcontainer", "modelrecord", "featurerecords",
// "modelconversion", "modeldetection", "imageload", "histmodel",
// "histmodeldetection", "scenefile", "tararchive", "contentrecords",
// "mediasource", "imagedata", "resourcearchive", "xmltree", "contentrequests"),
// or null.
FuzzTarget findFuzzTarget(const std::string& name);

} // namespace lumora::fuzz
