#pragma once

namespace QRX::SDK {

// Adds the streaming layer's start-up and shutdown steps to the format registry: the networking
// module, and the disk cache manager with the configuration's view of it. False while the toolkit
// runs.
bool RegisterStreaming();

}  // namespace QRX::SDK
