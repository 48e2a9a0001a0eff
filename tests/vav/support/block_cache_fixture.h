#pragma once

// A VAV file object over a hand-made block table, for the cache tests: the table and the block
// count are set directly, the factory's memory test and purge event are doubles.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/memory_stream.h"
#include "vav/file/vav_file.h"

namespace QRX::test {

class CTestVavFile : public VAV::CFile {
public:
    ~CTestVavFile() override { (void)Close(); }

    void Attach(CIOStream* pStream, const VAV::detail::SBlockTable& table, uint32_t nBlocks)
    {
        (void)SDK::CFileBase::Open(pStream);
        m_BlockTable = table;
        m_nBlocks = nBlocks;
    }
    void AddBands(uint32_t nBands)
    {
        QRXFileInfo info{};
        info.nBands = nBands;
        (void)CreateComponents(info);
    }
    bool IsOverCacheLimit(double) override { return m_bOverLimit.load(); }

    std::atomic<bool> m_bOverLimit{false};
    std::atomic<int> m_nPurgeSignals{0};

protected:
    void SignalPurgeEvent() override { ++m_nPurgeSignals; }
};

// The bytes of a file whose 8-byte table (entries for nBlocks + 1 offsets) stands at position 0 and
// whose blocks follow it; block k is 10 + k bytes of the value k.
struct SPlainTableFile {
    std::vector<uint8_t> bytes;
    VAV::detail::SBlockTable table;

    explicit SPlainTableFile(uint32_t nBlocks, VAV::detail::EBlockTableForm eForm = VAV::detail::EBlockTableForm::File8)
    {
        std::vector<uint64_t> offsets{0};
        for (uint32_t k = 0; k < nBlocks; ++k)
            offsets.push_back(offsets.back() + 10 + (k % 200));
        for (uint64_t offset : offsets)
            AppendLE(offset, 8);
        const size_t nDataOffset = bytes.size();
        for (uint32_t k = 0; k < nBlocks; ++k)
            bytes.insert(bytes.end(), 10 + (k % 200), static_cast<uint8_t>(k));
        table.eForm = eForm;
        table.pEntries = bytes.data();
        table.nEntryBytes = nDataOffset;
        table.nEntriesPos = 0;
        table.nDataOffset = static_cast<int64_t>(nDataOffset);
    }
    void AppendLE(uint64_t nValue, int nBytes)
    {
        for (int n = 0; n < nBytes; ++n)
            bytes.push_back(static_cast<uint8_t>(nValue >> (8 * n)));
    }
    void SetEntry(uint32_t k, uint64_t nValue)
    {
        for (int n = 0; n < 8; ++n)
            bytes[8 * k + n] = static_cast<uint8_t>(nValue >> (8 * n));
    }
    // A stream borrowing the bytes (they must outlive it).
    std::unique_ptr<CMemoryIOStream> Stream()
    {
        auto pStream = std::make_unique<CMemoryIOStream>();
        (void)pStream->OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, CWideText(u"blocks"));
        return pStream;
    }
};

// Sets configuration codes 23 and 28 for a scope and puts them back.
class CScopedCacheConfig {
public:
    CScopedCacheConfig(bool bPurgePrecincts, bool bResilient)
        : m_bPurge(Config().GetVavPurgePrecincts()), m_bResilient(Config().GetResilientDecoding())
    {
        (void)QRXSetConfig(QRXCFG_VAV_PURGE_PRECINCTS, static_cast<int32_t>(bPurgePrecincts));
        (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, static_cast<int32_t>(bResilient));
    }
    ~CScopedCacheConfig()
    {
        (void)QRXSetConfig(QRXCFG_VAV_PURGE_PRECINCTS, static_cast<int32_t>(m_bPurge));
        (void)QRXSetConfig(QRXCFG_RESILIENT_DECODING, static_cast<int32_t>(m_bResilient));
    }
    CScopedCacheConfig(const CScopedCacheConfig&) = delete;
    CScopedCacheConfig& operator=(const CScopedCacheConfig&) = delete;

private:
    static SDK::CConfig& Config() { return QRX::detail::GetGlobalInfo()->Config(); }
    bool m_bPurge;
    bool m_bResilient;
};

}  // namespace QRX::test
