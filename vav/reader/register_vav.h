#pragma once

// The VAV answers of the per-kind format registry (kind 1): the file maker, the block size and
// height, the stored overlap, the background values and the VAV caches' term of the cache usage.
// The reader, the opacity view and the noise-table hooks join with the decoding road.

namespace QRX::SDK {
struct SFormatEntry;
}

namespace QRX::VAV {

// Fills the fields this reader answers; the others are left as they are.
void FillVavFormatEntry(SDK::SFormatEntry& entry);
// Puts them into the registry's kind-1 entry, keeping its other fields; false while the toolkit runs.
bool RegisterVavFormat();

}  // namespace QRX::VAV
