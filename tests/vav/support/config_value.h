#pragma once

// Sets a global configuration value (or the compressors' available memory) for a test's life and puts
// the old one back.

#include <cstdint>

#include "runtime/config.h"
#include "vav/writer/vav_writer.h"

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

// Sets the memory the spill decision of tiled compressions and updates compares with.
class CAvailableMemory {
public:
    explicit CAvailableMemory(uint64_t nBytes) : m_nBytes(nBytes) { VAV::CWriter::SetAvailableMemoryForTests(&m_nBytes); }
    ~CAvailableMemory() { VAV::CWriter::SetAvailableMemoryForTests(nullptr); }
    CAvailableMemory(const CAvailableMemory&) = delete;
    CAvailableMemory& operator=(const CAvailableMemory&) = delete;

private:
    uint64_t m_nBytes;
};

}  // namespace QRX::test::vav
