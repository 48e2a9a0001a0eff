#pragma once

// What every fuzz target needs besides its input: a failed property stops the run at once, and a
// time budget keeps one input from looping through a hostile stream for ever.

#include <chrono>

namespace QRX::fuzz {

// A trap, not an assertion: release builds of the targets keep it, and libFuzzer saves the input.
inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class CDeadline {
public:
    explicit CDeadline(std::chrono::steady_clock::duration budget = std::chrono::seconds(2))
        : m_End(std::chrono::steady_clock::now() + budget)
    {
    }
    bool Passed() const { return std::chrono::steady_clock::now() > m_End; }

private:
    std::chrono::steady_clock::time_point m_End;
};

}  // namespace QRX::fuzz
