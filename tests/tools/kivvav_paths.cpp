/*
 * Returns the build-time paths of the toolkit library and its test-only variant.
 */
#include "tests/tools/kivvav_paths.h"

namespace QRX::test {

const char* KivvavLibrary()
{
    return QRX_KIVVAV_LIBRARY;
}

const char* KivvavTestLibrary()
{
    return QRX_KIVVAV_TEST_LIBRARY;
}

}  // namespace QRX::test
