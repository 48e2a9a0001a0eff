#pragma once

namespace QRX::JPC {

// Adds the code stream's start-up and shutdown work (the component job pool and the tile-row read
// pool) to the format registry.
void RegisterCodeStreamHooks();

}  // namespace QRX::JPC
