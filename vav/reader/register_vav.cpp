/*
 * Answers the kind-1 format registry's questions about a VAV file. Each answer casts the generic
 * file to CFile and reads its top level, with a fallback when the cast or the level fails.
 * RegisterVavFormat reads the existing entry, overwrites these fields, and writes it back. It then
 * adds the noise table's start-up and shutdown hooks; the && chain stops at the first failure, so
 * later hooks are not added.
 */
#include "vav/reader/register_vav.h"

#include <new>

#include "vav/reader/noise_table.h"
#include "vav/reader/vav_file.h"
#include "vav/reader/vav_header.h"
#include "view/format_registry.h"

namespace QRX::VAV {

namespace {

constexpr int32_t kKindVav = 1;

const QmfLevel* TopOf(SDK::CFileBase& file)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    return pFile ? pFile->GetTopLevel() : nullptr;
}

SDK::CFileBase* MakeFile()
{
    // nothrow: an allocation failure yields null instead of throwing.
    return new (std::nothrow) CFile();
}

int32_t GetBlockHeight(SDK::CFileBase& file)
{
    const QmfLevel* pTop = TopOf(file);
    // 64 lines when the file is not a VAV file or has no top level.
    return pTop ? pTop->nBlockHeight : 64;
}

bool GetBlockSize(SDK::CFileBase& file, int32_t& nWidth, int32_t& nHeight)
{
    const QmfLevel* pTop = TopOf(file);
    if (!pTop)
        return false;
    nWidth = pTop->nBlockWidth;
    nHeight = pTop->nBlockHeight;
    return true;
}

bool GetStoredOverlap(SDK::CFileBase& file, int32_t& nOverlap)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    if (!pFile || !pFile->GetTopLevel())
        return false;
    // Files of the header format store no overlap.
    nOverlap = pFile->IsBoxFormat() ? pFile->GetEdgeValue() : 0;
    return true;
}

bool GetBackgroundValues(SDK::CFileBase& file, std::vector<double>& values)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    // False, leaving values untouched, when the file is not box format or has no fill values.
    if (!pFile || !pFile->IsBoxFormat() || pFile->GetFillValues().empty())
        return false;
    values.assign(pFile->GetFillValues().begin(), pFile->GetFillValues().end());
    return true;
}

}  // namespace

void FillVavFormatEntry(SDK::SFormatEntry& entry)
{
    entry.pfnMakeFile = MakeFile;
    entry.pfnGetCacheUsage = GetCacheUsage;
    entry.pfnGetBlockHeight = GetBlockHeight;
    entry.pfnGetBlockSize = GetBlockSize;
    entry.pfnGetStoredOverlap = GetStoredOverlap;
    entry.pfnGetBackgroundValues = GetBackgroundValues;
}

bool RegisterVavFormat()
{
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(kKindVav);
    FillVavFormatEntry(entry);
    // The entry is stored before the hooks, so a failing hook leaves the entry registered.
    return SDK::CFormatRegistry::SetEntry(kKindVav, entry) &&
           SDK::CFormatRegistry::AddStartupHook(SDK::EStartupStep::NoiseTable, &InitNoiseTable) &&
           SDK::CFormatRegistry::AddShutdownHook(SDK::EShutdownStep::NoiseTableFree, &FreeNoiseTable);
}

}  // namespace QRX::VAV
