/*
 * Finds a fuzz target by its exact, case-sensitive name in a fixed table, and gives null for a
 * name that is not there, which the callers must check before calling. A new target needs a row in
 * this table besides its declaration, or neither the replay tool nor the libFuzzer entry can reach
 * it.
 */
#include "tools/fuzz/fuzztargets.h"

namespace lumora::fuzz {

FuzzTarget findFuzzTarget(const std::string& name) {
    static const struct {
        const char* name;
        FuzzTarget target;
    } targets[] = {{"modelcontainer", fuzzModelContainer}, {"modelrecord", fuzzModelRecord},
                   {"featurerecords", fuzzFeatureRecords}, {"modelconversion", fuzzModelConversion},
                   {"modeldetection", fuzzModelDetection}, {"imageload", fuzzImageLoad},
                   {"histmodel", fuzzHistModel},           {"histmodeldetection", fuzzHistModelDetection},
                   {"scenefile", fuzzSceneFile},           {"tararchive", fuzzTarArchive},
                   {"contentrecords", fuzzContentRecords}, {"mediasource", fuzzMediaSource},
                   {"imagedata", fuzzImageData},           {"resourcearchive", fuzzResourceArchive},
                   {"xmltree", fuzzXMLTree},               {"contentrequests", fuzzContentRequest}};
    for (const auto& t : targets)
        if (name == t.name)
            return t.target;
    return nullptr;
}

} // namespace lumora::fuzz
