#pragma once

// The VAV answers of the per-kind format registry (kind 1): the file maker, the block size and
// height, the stored overlap, the background values and the VAV caches' term of the cache usage; and
// the noise table's start-up and shutdown hooks. The reader and the opacity view join with the
// decoding road.

namespace QRX::SDK {
struct SFormatEntry;
}

namespace QRX::VAV {

// Fills the fields this reader answers; the others are left as they are.
void FillVavFormatEntry(SDK::SFormatEntry& entry);
// Puts them into the registry's kind-1 entry, keeping its other fields, and adds the noise-table
// hooks; false while the toolkit runs. Call once per assembly.
bool RegisterVavFormat();

}  // namespace QRX::VAV
