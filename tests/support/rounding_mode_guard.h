#pragma once

#include <cfenv>

namespace QRX::test {

// Sets the thread's rounding mode for the length of a scope and puts the previous one back.
class CRoundingModeGuard {
public:
    explicit CRoundingModeGuard(int nMode) : m_nSaved(std::fegetround()) { std::fesetround(nMode); }
    ~CRoundingModeGuard() { std::fesetround(m_nSaved); }
    CRoundingModeGuard(const CRoundingModeGuard&) = delete;
    CRoundingModeGuard& operator=(const CRoundingModeGuard&) = delete;

private:
    int m_nSaved;
};

}  // namespace QRX::test
