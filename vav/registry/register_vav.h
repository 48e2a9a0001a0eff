#pragma once

// The VAV answers of the per-kind format registry (kind 1): the file maker, the view reader, the
// opacity view and its opening over an appended opacity file, the block size and the strip height
// (the block height, at most 6000 lines), the stored overlap, the background values and the VAV
// caches' term of the cache usage; and the noise table's start-up and shutdown hooks.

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
