#pragma once

// The reader node of one band of a VAV file. For now it carries its band number, its file and its
// level count; the resolution nodes and their precinct lists join it with the decoding road.

#include <cstdint>

#include "vav/reader/vav_file.h"

namespace QRX::VAV {

class CFile::CComponent {
public:
    CComponent(CFile* pFile, uint32_t nBand, uint32_t nLevels = 0) : m_pFile(pFile), m_nBand(nBand), m_nLevels(nLevels)
    {
    }
    virtual ~CComponent() = default;
    CComponent(const CComponent&) = delete;
    CComponent& operator=(const CComponent&) = delete;

    CFile* GetFile() const { return m_pFile; }
    uint32_t GetBand() const { return m_nBand; }
    // Resolution levels, level 0 the smallest.
    uint32_t GetResolutionCount() const { return m_nLevels; }

    // The precinct list of one level, as the purge sees it: its size and an erase of its oldest
    // precinct (bForce ignores the in-use test). No precincts exist before the decoding road.
    virtual uint64_t GetPrecinctCount(uint32_t /*nLevel*/) { return 0; }
    virtual bool TryEraseOldestPrecinct(uint32_t /*nLevel*/, bool /*bForce*/) { return false; }

private:
    CFile* m_pFile;
    uint32_t m_nBand;
    uint32_t m_nLevels;
};

}  // namespace QRX::VAV
