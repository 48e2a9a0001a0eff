#pragma once

// The per-block-column decode states of a region level. The decoding road provides them; until then
// a level keeps no column states and decoding works without them.

#include <cstdint>

struct QmfRegionLevel;

// 0 on success, 1 when memory runs out.
int32_t alloc_region_level_state16(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands);
int32_t alloc_region_level_state32(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands);
void free_region_level_state16(QmfRegionLevel* pLevel);
void free_region_level_state32(QmfRegionLevel* pLevel);
