#pragma once

// The JPEG 2000 compressor: what a view uses when it writes any output that is not a VAV file. It
// encodes nothing itself: it opens the output file object, hands it the compression settings and a
// description of the image, and pushes every input line, converted to its component's precision,
// into the file's node graph (behind a colour-transform node for RGB input). The file codes the
// lines as they arrive and assembles the code stream after the last one. Lines are pushed on the
// caller's thread, or pulled through the view's line hook and written on the "JP2C Writer" thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/mutex.h"
#include "view/file_info.h"
#include "view/view_writer.h"

namespace QRX::SDK {
class CNode2D;
}

namespace QRX::JP2 {

class CFile;

class CWriter : public CView::CWriterBase {
public:
    explicit CWriter(CView* pView);
    // Stops the thread, releases the output file (which completes or closes it) and, when the image
    // was not written to the end, removes the partial output.
    ~CWriter() override;
    CWriter(const CWriter&) = delete;
    CWriter& operator=(const CWriter&) = delete;

    CError Open(const CWideText& name, CIOStream* pStream) override;
    QRXFileInfo* GetFileInfo() override;
    // One line of every band, converted to the components' precision; 50 when the file refuses it.
    CError WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps) override;
    int32_t GetFileKind() override { return 2; }
    // The file's compression settings from the view's parameters: names compared without case, a
    // later entry winning; the profile and progression names act by their presence.
    void ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters) override;
    // With a tag box, its registration becomes the output's; then the georeferencing boxes are built.
    CError ApplyGeotiffTags(SDK::CBox* pBox) override;
    // Georeferencing, then the boxes and the main header, before the first line.
    CError StartCompression() override;
    uint64_t EstimateCompressionMemory() override;
    // Ten buffer sets with read-ahead ("JP2:COMPRESS:MT:READ", on by default), else one.
    CError InitLineQueue() override;

    CFile* GetJP2File();
    // The output file's settings as the parameters left them (tests read them back).
    bool IsReadAhead() const { return m_bReadAhead; }

protected:
    // Pull mode: takes the filled sets the view queues and writes them.
    uint64_t Run(void* pData) override;

private:
    CError OpenOutput(const CWideText& name, CIOStream* pStream);
    CError CheckColourBands() const;
    CError DescribeImage(QRXFileInfo& info) const;
    CError LinkTransform(CFile& file, QRXFileInfo& info);
    void MoveLabelBoxes(CFile& file);
    // Writes one band's line through the transform; false when the node graph refused it.
    bool WriteBand(uint16_t nBand, SDK::CellType eCellType, const void* pLine, uint32_t nStep);
    void ReportLine(uint32_t nLine);
    void ReportSerialisation(float fPercent);
    void AddTime(int32_t nCounter, int64_t nStart);
    void RemovePartialOutput();

    CMutex m_LineLock;                  // one line at a time, pushed or pulled
    QRXFileInfo m_FileInfo{};           // the record handed to the file
    SDK::CNode2D* m_pTransform = nullptr;
    std::unique_ptr<SDK::CNode2D> m_pOwnedTransform;  // the colour transform the writer made
    std::vector<SDK::CBuffer2D> m_Lines;  // one per band, reused line after line
    std::vector<SDK::CellType> m_LineTypes;  // per band
    uint64_t m_nKey = 0;
    bool m_bReadAhead = true;
    bool m_bComplete = false;           // the last line was written and the file assembled
    CWideText m_OutputName;             // removed when incomplete; empty over a caller's stream
};

// The writer maker of the format registry.
CView::CWriterBase* MakeJP2Writer(CView& view);
// Sets kind 2's writer maker, keeping the entry's other fields; call after the JPEG 2000 file type
// is registered. False while the toolkit runs.
bool RegisterJP2Writer();

namespace detail {

// How input cells become one component's line cells.
struct SComponentFormat {
    uint8_t nBits = 8;
    bool bSigned = false;
    SDK::CellType eLineType = SDK::CELL_INT16;  // CELL_INT16 up to 12 bits, else CELL_INT32
};

SDK::CellType LineTypeFor(uint8_t nBits);
// Converts nCells input cells, read every nStep cells, into the line: integers keep the low bits of
// their value less the level shift; floating-point values are clamped to the component's range and
// rounded to nearest (halves to even) whatever the caller's rounding mode, which is kept. False for
// an input or line type it cannot take.
bool ConvertInputLine(const void* pInput, SDK::CellType eInput, uint32_t nStep, uint32_t nCells,
                      const SComponentFormat& format, void* pLine);

}  // namespace detail

}  // namespace QRX::JP2
