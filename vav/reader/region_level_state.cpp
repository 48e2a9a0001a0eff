/*
 * Nulls a level's block-column state pointer both when allocating and when freeing, and ignores a
 * null level. The 16- and 32-bit variants behave the same way, and allocation reports success (0)
 * whatever the sub-band and band counts are.
 */
#include "vav/reader/region_level_state.h"

#include "vav/reader/qmf_region.h"

int32_t alloc_region_level_state16(QmfRegionLevel* pLevel, uint32_t, uint32_t)
{
    if (pLevel)
        pLevel->pBlockColumnStates = nullptr;
    return 0;
}

int32_t alloc_region_level_state32(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands)
{
    return alloc_region_level_state16(pLevel, nSubBands, nBands);
}

void free_region_level_state16(QmfRegionLevel* pLevel)
{
    if (pLevel)
        pLevel->pBlockColumnStates = nullptr;
}

void free_region_level_state32(QmfRegionLevel* pLevel)
{
    free_region_level_state16(pLevel);
}
