#pragma once

namespace QRX::SDK {

// Adds the streaming layer to the format registry: the maker of remote streams, and the start-up and
// shutdown steps of the networking module and of the disk cache manager with the configuration's view
// of it. False while the toolkit runs.
bool RegisterStreaming();

}  // namespace QRX::SDK
