/*
 * Each function returns, as a C string, the path that a QRX_ macro gives for one program or
 * library.
 */
#include "tests/tools/tool_paths.h"

namespace QRX::test {

const char* KivdrawProgram()
{
    return QRX_KIVDRAW_PROGRAM;
}

const char* FakeHostLibrary()
{
    return QRX_FAKE_HOST_LIBRARY;
}

const char* KivimageLibrary()
{
    return QRX_KIVIMAGE_LIBRARY;
}

const char* ZovoServerProgram()
{
    return QRX_ZOVO_SERVER_PROGRAM;
}

}  // namespace QRX::test
