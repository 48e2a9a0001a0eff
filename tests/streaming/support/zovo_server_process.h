#pragma once

// The loopback image server's command-line form started as a child process, as a user starts it: the
// port comes back on its first line of output, and the child ends with its parent.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace QRX::test::zovo {

// Starts the program with the arguments; nPort is 0 when it printed none. -1 when no child started.
inline pid_t StartServerProgram(const std::string& program, std::vector<std::string> arguments, uint16_t& nPort)
{
    nPort = 0;
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t nChild = fork();
    if (nChild == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    FILE* pOutput = fdopen(pipeEnds[0], "r");
    unsigned nRead = 0;
    if (pOutput && std::fscanf(pOutput, "%u", &nRead) == 1)
        nPort = static_cast<uint16_t>(nRead);
    if (pOutput)
        std::fclose(pOutput);
    else
        close(pipeEnds[0]);
    return nChild;
}

// True once the process has ended (reaped here), within about ten seconds.
inline bool EndsSoon(pid_t nProcess)
{
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(nProcess, nullptr, WNOHANG) == nProcess)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A server program that this object stops (SIGTERM) and reaps when it goes.
class CServerProcess {
public:
    CServerProcess(const std::string& program, const std::vector<std::string>& arguments)
        : m_nProcess(StartServerProgram(program, arguments, m_nPort))
    {
    }
    ~CServerProcess()
    {
        if (m_nProcess > 0) {
            kill(m_nProcess, SIGTERM);
            (void)EndsSoon(m_nProcess);
        }
    }
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    bool IsRunning() const { return m_nProcess > 0 && m_nPort != 0; }
    uint16_t Port() const { return m_nPort; }

private:
    uint16_t m_nPort = 0;
    pid_t m_nProcess = -1;
};

}  // namespace QRX::test::zovo
