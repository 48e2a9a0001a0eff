#pragma once

#include <string>

namespace QRX::test {

// Runs a shell command and returns what it printed on standard output, for checks against
// independent tools. An empty result when the command could not be started.
std::string CommandOutput(const std::string& command);

}  // namespace QRX::test
