#pragma once

// Sets a global configuration value for a test's life and puts the old one back.

#include <cstdint>

#include "runtime/config.h"

namespace QRX::test::vav {

template <typename T>
class CConfigValue {
public:
    CConfigValue(int32_t nCode, T value) : m_nCode(nCode)
    {
        (void)QRXGetConfig(nCode, &m_Old);
        (void)QRXSetConfig(nCode, value);
    }
    ~CConfigValue() { (void)QRXSetConfig(m_nCode, m_Old); }
    CConfigValue(const CConfigValue&) = delete;
    CConfigValue& operator=(const CConfigValue&) = delete;

private:
    int32_t m_nCode;
    T m_Old{};
};

}  // namespace QRX::test::vav
