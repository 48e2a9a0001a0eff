#pragma once

// Where the build put the programs and libraries the tool tests run.

namespace QRX::test {

const char* KivdrawProgram();
const char* FakeHostLibrary();
const char* KivimageLibrary();
const char* ZovoServerProgram();

}  // namespace QRX::test
