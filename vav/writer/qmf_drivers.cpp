// The drivers of a whole line-path compression: the pyramid run, then the block table and the
// serialisation of the level streams and the opacity file.

#include <cmath>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "vav/writer/level_output.h"
#include "vav/writer/qmf_levels.h"
#include "view/time_counters.h"
#include "view/view_writer.h"

namespace {

constexpr char16_t kSerialising[] = u"Serialising assembled blocks to final file.";

struct SDriver {
    QRX::CView::CWriterBase* pWriter;
    bool bLog;  // the 16-bit driver logs its failures

    // With no writer there is no view, so Report and AddTime do nothing.
    QRX::CView* View() const { return pWriter != nullptr ? pWriter->GetView() : nullptr; }

    int32_t Fail(int32_t nError, const char* pszStep) const
    {
        // Only a driver built with bLog logs, and a zero error is passed through without a
        // message.
        if (bLog && nError != 0)
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "%s returns ERROR %s", pszStep, QRXThreadErrorText(QRXError(nError)));
        return nError;
    }

    void Report(float fPercent, const char16_t* pszText) const
    {
        if (QRX::CView* pView = View())
            pView->CompressionStatusHook(fPercent, QRX::CWideText(pszText), &pWriter->GetStatus());
    }

    void AddTime(int32_t nKey, int64_t nMilliseconds) const
    {
        if (QRX::CView* pView = View()) {
            if (QRX::TimeCounters* pCounters = pView->GetTimeCounters())
                pCounters->Add(nKey, &nMilliseconds);
        }
    }
};

// The level streams copied into the output from the root down (and the opacity file's, appended),
// with the progress from 95 to 100 percent. The tiled driver tops the main data up to their whole
// share (the level steps alone stop one smallest step short of it); the line path does not.
int32_t Serialise(QmfLevel* pRoot, QRX::CIOStream* pOutput, const SDriver& driver, bool bConvertOpacityTable,
                  bool bMainTakesItsWholeShare)
{
    const int64_t nSerialStart = QRXGetTimeStampMs();
    driver.Report(95.0f, kSerialising);
    const uint32_t nLevels = pRoot->nLevels;
    // When version 2 appends an opacity file, the main data gets 5 - 5 / (nBands + 1) of the last
    // five percent: 3.75 with three bands. The opacity copies take the rest.
    const double dShare = pRoot->write_opacity && pRoot->nVersion < 3 ? 5.0 - 5.0 / (pRoot->nBands + 1) : 5.0;
    double dPercent = 95.0;
    if (pRoot->write_main) {
        for (QmfLevel* p = pRoot; p->pLarger != nullptr; p = p->pLarger) {
            if (const int32_t nError = write_compressed_level(p, pOutput))
                return driver.Fail(nError, "write_compressed_level");
            // Each level adds half its share divided by 2 to the power nLevels - nLevel - 1. With
            // levels numbered 0 to 2 and a share of 5, the steps are 0.625, 1.25 and 2.5, which is
            // one 0.625 short of 5.
            dPercent += 0.5 / std::ldexp(1.0, int(nLevels) - p->nLevel - 1) * dShare;
            driver.Report(static_cast<float>(dPercent), kSerialising);
        }
        // The top-up adds that missing smallest step (0.625 in the example), bringing the main
        // data to its whole share.
        if (bMainTakesItsWholeShare && nLevels > 0) {
            dPercent += 0.5 / std::ldexp(1.0, int(nLevels) - 1) * dShare;
            driver.Report(static_cast<float>(dPercent), kSerialising);
        }
    }
    if (pRoot->write_opacity && pRoot->nVersion == 2) {
        if (bConvertOpacityTable) {
            // The opacity table is turned into offsets inside the assembled opacity stream before
            // any level's opacity data is copied into it.
            if (const int32_t nError = convert_block_table(pRoot, pRoot->opacity_table_pos, pRoot->opacity_stream))
                return nError;
        }
        const double dStart = dPercent;
        for (QmfLevel* p = pRoot; p->pLarger != nullptr; p = p->pLarger) {
            if (const int32_t nError = write_compressed_level_opacity(p))
                return nError;
            // The opacity copies share out the same halving fractions over whatever remains
            // between their starting point and 100.
            dPercent += 0.5 / std::ldexp(1.0, int(nLevels) - p->nLevel - 1) * (100.0 - dStart);
            driver.Report(static_cast<float>(dPercent), kSerialising);
        }
        // The assembled opacity file is appended only when there is main output to append it to.
        if (pRoot->write_main) {
            if (const int32_t nError = append_opacity_file(pRoot, pOutput))
                return nError;
        }
    }
    // Counter key 2 holds the serialisation time, and key 1, in Compress, holds the pyramid time.
    driver.AddTime(2, QRXGetTimeStampMs() - nSerialStart);
    driver.Report(100.0f, u"Complete");
    return 0;
}

int32_t Compress(QmfLevel* pRoot, QRX::CIOStream* pOutput, const SDriver& driver,
                 int32_t (*pfnLine)(QmfLevel*, float**))
{
    if (pRoot == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    const int64_t nStart = QRXGetTimeStampMs();
    {
        // There is one scratch line of nWidth floats per band. The inner scope frees these buffers
        // before serialisation starts.
        std::vector<std::vector<float>> lines(pRoot->nBands, std::vector<float>(pRoot->nWidth));
        std::vector<float*> pointers;
        for (auto& line : lines)
            pointers.push_back(line.data());
        // The line function is called once for each of the root's nHeight rows, with the same
        // scratch pointers each time.
        for (uint32_t y = 0; y < pRoot->nHeight; ++y) {
            if (const int32_t nError = pfnLine(pRoot, pointers.data()))
                return driver.Fail(nError, "build_qmf_level_dwt_line");
        }
    }
    if (pRoot->write_main) {
        // The block table is converted while the output still holds only the header and table,
        // before any level data is copied after it.
        if (const int32_t nError = convert_block_table(pRoot, pRoot->block_table_pos, pOutput))
            return driver.Fail(nError, "convert_block_table");
    }
    int64_t nElapsed = QRXGetTimeStampMs() - nStart;
    // Only the logging (16-bit) driver subtracts the time spent waiting for input.
    if (driver.bLog && pRoot->task != nullptr)
        nElapsed -= static_cast<int64_t>(pRoot->task->m_nInputWaitMs);
    driver.AddTime(1, nElapsed);

    return Serialise(pRoot, pOutput, driver, true, false);
}

}  // namespace

int32_t serialise_compressed_levels(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter,
                                    bool bConvertOpacityTable)
{
    if (pRoot == nullptr || pOutput == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // Passes true for the top-up, unlike the line path in Compress, and always logs failures.
    return Serialise(pRoot, pOutput, {pWriter, true}, bConvertOpacityTable, true);
}

int32_t compress_qmf_levels16(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter)
{
    return Compress(pRoot, pOutput, {pWriter, true}, build_qmf_level_dwt_line16);
}

int32_t compress_qmf_levels32(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter)
{
    return Compress(pRoot, pOutput, {pWriter, false}, build_qmf_level_dwt_line32);
}
