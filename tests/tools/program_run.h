#pragma once

// Runs a tool as a separate process, as a user would, and keeps what it printed and how it ended.

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"

namespace QRX::test {

struct RunResult {
    int nExitCode = -1;  // -1 unless the program exited by itself
    int nSignal = 0;     // the signal that ended it, or 0
    std::string sOut;
    std::string sErr;
};

inline std::string ShellQuoted(const std::string& s)
{
    std::string sQuoted = "'";
    for (char c : s)
        sQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sQuoted + "'";
}

// The program's output goes to files in the scratch directory, which it may also use for its own.
inline RunResult RunProgram(const std::string& sProgram, const std::vector<std::string>& arguments,
                            const CScratchDirectory& scratch)
{
    std::string sCommand = ShellQuoted(sProgram);
    for (const std::string& sArgument : arguments)
        sCommand += " " + ShellQuoted(sArgument);
    // exec, so that a signal ends the program itself rather than a shell reporting it.
    sCommand = "exec " + sCommand + " >" + ShellQuoted(scratch / "stdout.txt") + " 2>" +
               ShellQuoted(scratch / "stderr.txt");
    const int nStatus = std::system(sCommand.c_str());
    RunResult result;
    if (nStatus != -1 && WIFEXITED(nStatus))
        result.nExitCode = WEXITSTATUS(nStatus);
    if (nStatus != -1 && WIFSIGNALED(nStatus))
        result.nSignal = WTERMSIG(nStatus);
    result.sOut = ReadWholeFile(scratch / "stdout.txt");
    result.sErr = ReadWholeFile(scratch / "stderr.txt");
    return result;
}

}  // namespace QRX::test
