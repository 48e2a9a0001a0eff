#pragma once

// One precinct of a region update at the largest coded level: the compressor's tile job, after the
// input area has been filled with the file's current pixels (read through this thread's read view),
// unless the whole area lies inside the region. The view's new pixels then overwrite the region's
// part, and the precinct goes into the second lists of the file's resolutions.

#include <cstdint>
#include <memory>

#include "vav/writer/tile_job.h"
#include "vav/writer/vav_updater.h"

namespace QRX::VAV {

class CUpdater::CTileJob : public CWriter::CTileJob {
public:
    CTileJob(uint32_t nPrecinct, uint32_t nColumn, uint32_t nRow, QmfLevel* pLevel,
             std::unique_ptr<SDK::Buffer2DSet> pInput, CUpdater* pUpdater, CFile* pFile,
             CFile::CWriterContext* pContext, bool bVectorPath);
    // Gives the input set back, then tells the updater that the job is over.
    ~CTileJob() override;

    void Run() override;

private:
    // The file's pixels over the input area (clipped to the image); false ends the job (the error is
    // stored in the updater).
    bool ReadExistingPixels();
    // Below the largest coded level: the larger level's low bands as the file holds them.
    bool ReadExistingLowBands();

    CUpdater* m_pUpdater;
};

}  // namespace QRX::VAV
