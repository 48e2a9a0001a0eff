#pragma once

// The reader node of one band of a VAV file: one resolution node per level of the file's tree, index
// 0 the smallest level. A view links, by its context key, the resolution it reads from, and reads
// through the component; the file's purge evicts precincts level by level through it.
//
// Resolutions are made when first asked for (a link, a decode that needs its parent level, the region
// updater), once, under the component's lock: a header may claim far more bands and levels than any
// view will read, and a file holds only 4 bytes for each of them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "runtime/mutex.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

class CFile::CComponent : public SDK::CNode2D {
public:
    // A view's state in the component: its linked resolution (input 0) and its dither choice.
    class Context : public SDK::CNode2D::Context {
    public:
        uint8_t m_bDither = 0;
    };

    // Room for one resolution per level of the file's tree, none made yet; the band's bits and
    // description from the file information.
    CComponent(CFile* pFile, uint32_t nBand);
    // Deletes the resolutions, last first.
    ~CComponent() override;
    CComponent(const CComponent&) = delete;
    CComponent& operator=(const CComponent&) = delete;

    // Hands the read to the resolution linked for the key; false when none is linked.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;

    // Links resolution nResolution as the key's input and stores the dither flag; the link's result.
    virtual bool LinkResolution(uint64_t nKey, uint32_t nResolution, bool bDither);
    // Drops the key's context from resolution nResolution and from this component; true.
    virtual bool UnLinkResolution(uint64_t nKey, uint32_t nResolution, uint32_t nValue);
    // 8 for up to 8 bits, 16 for up to 16, the band's bits above.
    virtual uint32_t GetBits() const { return m_nBits; }
    // The band described as "AllOpacity".
    virtual bool IsOpacity() const { return m_bOpacity != 0; }
    // The key's dither flag; true when the key has no context.
    bool GetDither(uint64_t nKey);

    CFile* GetFile() const { return m_pFile; }
    uint32_t GetBand() const { return m_nBand; }
    uint32_t GetResolutionCount() const { return static_cast<uint32_t>(m_Resolutions.size()); }
    // Resolution nIndex, made when it does not exist yet; null for an index outside or when it cannot
    // be made.
    CResolution* GetResolution(uint32_t nIndex);
    // Resolution nIndex when it exists, else null: for walks that must not make levels (the purge,
    // unlinks, the missing-precinct map, memory figures).
    CResolution* FindResolution(uint32_t nIndex) const;

    // The main precinct list of one level, as the purge sees it: its size and an erase of its least
    // recently used precinct. Neither ever waits for a precinct that a reader holds (bForce is the
    // purge's second, timed pass and changes nothing about that).
    virtual uint64_t GetPrecinctCount(uint32_t nLevel);
    virtual bool TryEraseOldestPrecinct(uint32_t nLevel, bool bForce);

private:
    CFile* m_pFile;
    uint32_t m_nBand;
    // From the full image down to the smallest level, index = level number; null for a level not made.
    std::vector<std::atomic<CResolution*>> m_Resolutions;
    CMutex m_ResolutionsLock;  // held while a resolution is made
    uint32_t m_nBucketLowering = 0;
    uint8_t m_nBits = 8;
    uint8_t m_bOpacity = 0;
};

}  // namespace QRX::VAV
