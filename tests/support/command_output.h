#pragma once

#include <string>

namespace QRX::test {

// Runs a shell command and returns what it printed on standard output, for checks against
// independent tools. An empty result when the command could not be started.
std::string CommandOutput(const std::string& command);

// Whether a program of that name is on the search path; the oracle tests skip without it.
bool ToolAvailable(const std::string& tool);

}  // namespace QRX::test
