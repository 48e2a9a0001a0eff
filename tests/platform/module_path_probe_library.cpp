// A shared library holding its own copy of the platform code, so that the module lookup can be seen
// from inside a library rather than the executable.

#include <string>

#include "platform/module_path.h"

extern "C" __attribute__((visibility("default"))) const char* ModulePathProbeDirectory()
{
    static const std::string s_directory = QRX::platform::ModuleDirectory();
    return s_directory.c_str();
}
