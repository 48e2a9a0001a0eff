#pragma once

// Where the build put the toolkit libraries the library tests load.

namespace QRX::test {

const char* KivvavLibrary();
// The test-only toolkit library: the same objects with the fake formats registered.
const char* KivvavTestLibrary();

}  // namespace QRX::test
