#pragma once

namespace QRX::JPC {

// Puts the code-block buffer pools into library start-up and shutdown. Call while the toolkit is
// stopped (the format assembly does).
void RegisterTierOneHooks();

}  // namespace QRX::JPC
