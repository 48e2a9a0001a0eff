/*
 * Runs a shell command through popen and collects its standard output; ToolAvailable builds on it
 * to probe the search path.
 */
#include "tests/support/command_output.h"

#include <cstdio>
#include <memory>

namespace QRX::test {

std::string CommandOutput(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    std::string output;
    char chunk[4096];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
        output.append(chunk, got);
    return output;
}

bool ToolAvailable(const std::string& tool)
{
    // command -v prints nothing for an unknown tool.
    return !CommandOutput("command -v " + tool + " 2>/dev/null").empty();
}

}  // namespace QRX::test
