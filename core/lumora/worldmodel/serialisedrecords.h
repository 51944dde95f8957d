#pragma once

// The stored form of nimbos (with their links and calls to action) and
// overlays: one Thrift binary record per item, no envelope. Saving converts
// the whole record before writing anything; loading reads within the bounds of
// recordio.h. Conversion failures are std::runtime_error with the record's id;
// malformed bytes raise Thrift's own exceptions.

#include <iosfwd>
#include <map>
#include <string>

#include "core/lumora/worldmodel/contentrecords.h"

namespace orvanta::lumora {

void saveNimboRecord(const NimboPtr& nimbo, std::ostream& out);
NimboPtr loadNimboRecord(std::istream& in);
void saveOverlayRecord(const OverlayPtr& overlay, std::ostream& out);
OverlayPtr loadOverlayRecord(std::istream& in);

// The record's bytes; throws as the save does, before any output.
std::string encodeNimboRecord(const Nimbo& nimbo);
std::string encodeOverlayRecord(const Overlay& overlay);

// Item suffixes of the world-model groups: 1 ".sig", 2 ".meta".
std::map<int, std::string> worldModelItemSuffixes();

// Decimal text as a formatted stream extraction reads it; 0 when there is no
// number.
double readDecimal(const std::string& text);
int readDecimalInt(const std::string& text);

// Stored fill mode of a runtime one and back; -1 for a value outside the table.
int storedFillMode(int runtimeFillMode);
int runtimeFillMode(int storedFillMode);

} // namespace orvanta::lumora
