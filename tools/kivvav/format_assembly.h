#pragma once

// Fills the format registry with the image formats this build has. The toolkit library calls it
// before it starts the toolkit; test programs that want the real formats call it too (while the
// toolkit is stopped). The view library itself names no format.
void QRXAssembleFormats();
