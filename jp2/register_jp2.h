#pragma once

// The JPEG 2000 answers of the per-kind format registry (kind 2): the file and view-reader makers,
// the main-header values of the view's parameter getters, the GML question, the UUID and XML box
// walks; statistics, file metadata and RPC data, the box search, the georeferencing rewrite and the
// editing by name; the projection-data services; and the start-up and shutdown hooks of the JP2 file class and of the
// EPSG tables.

namespace QRX::SDK {
struct SFormatEntry;
}

namespace QRX::JP2 {

// Fills the fields this file type answers; the others are left as they are.
void FillJP2FormatEntry(SDK::SFormatEntry& entry);
// Puts them into the registry's kind-2 entry, keeping its other fields, sets the projection-data
// services and adds the hooks; false while the toolkit runs. Call once per assembly.
bool RegisterJP2Format();

}  // namespace QRX::JP2
