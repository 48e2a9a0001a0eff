/*
 * Bridges a view's line input to the JPEG 2000 file object. Open checks the input, opens the
 * output, applies the view's parameters through a name table, describes the image in a
 * file-information record, and links either the file itself or a colour-transform node, given one
 * input per band, as the target of every line. Each WriteLine then converts every band's cells to
 * the component's level-shifted integer line and pushes it into that target under a lock. Progress
 * is scaled to 95 % for the lines, and the last band's assembly fills 95 to 100 %. In pull mode,
 * Run takes filled buffer sets off a queue and writes them as single-precision lines. A failure is
 * stored so that later lines are refused, and a destructor that finds the last line unwritten
 * deletes the output file.
 */
#include "vav/writer/jp2_writer.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "jp2/file/jp2_file.h"
#include "jp2/geo/geo_transform.h"
#include "jpc/pipeline/mct.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "runtime/wide_text.h"
#include "runtime/x86_convert.h"
#include "vav/boxes/geotiff_box.h"
#include "view/format_registry.h"
#include "view/process_values.h"
#include "view/time_counters.h"
#include "view/view_parameters.h"

namespace QRX::JP2 {

namespace {

constexpr const char* kOpenLocation = "QRX::JP2::CWriter::Open";
constexpr const char* kWriteLocation = "QRX::JP2::CWriter::WriteLine";
constexpr const char16_t* kSerialisingText = u"Serialising assembled blocks to final file.";
// Run waits at most this long on each pop before it checks cancellation and the queue's stop
// again.
constexpr uint32_t kPopWaitMs = 1000;
// The number of buffer sets the line queue gets when read-ahead is on; otherwise it gets one.
constexpr uint32_t kReadAheadSets = 10;
// The bit of QRXGetGeodataUsage() that decides whether a world file beside the output is deleted
// with it.
constexpr uint32_t kWorldFileUsage = 4;

// Sets the thread's error and returns a CError with the same code and text; the location defaults
// to Open's.
CError Refuse(QRXError eCode, const char* pszText, const char* pszLocation = kOpenLocation)
{
    QRXSetThreadErrorFromTable(eCode, pszText);
    return CError(eCode, pszLocation, CWideText(pszText));
}

// A parameter's value whatever type the caller gave it; false for a name-only entry.
template <class T>
bool ReadTyped(const CView::ParameterValuePairBase& parameter, double& dValue)
{
    // Only a pair of exactly type T matches, so each candidate type is tried in turn.
    const auto* pTyped = dynamic_cast<const CView::ParameterValuePair<T>*>(&parameter);
    if (pTyped == nullptr)
        return false;
    dValue = static_cast<double>(pTyped->Get());
    return true;
}

double ParameterNumber(const CView::ParameterValuePairBase& parameter)
{
    // The || chain stops at the first type that matches. A name-only entry matches none and reads
    // as 0.0, so a flag or value given without a value becomes 0.
    double dValue = 0.0;
    (void)(ReadTyped<unsigned int>(parameter, dValue) || ReadTyped<int>(parameter, dValue) ||
           ReadTyped<unsigned short>(parameter, dValue) || ReadTyped<unsigned char>(parameter, dValue) ||
           ReadTyped<bool>(parameter, dValue) || ReadTyped<float>(parameter, dValue));
    return dValue;
}

// A value stored into a setting of type T: out-of-range values and NaN saturate instead of wrapping.
template <class T>
T Saturated(double dValue)
{
    constexpr double dMax = static_cast<double>(std::numeric_limits<T>::max());
    constexpr double dMin = static_cast<double>(std::numeric_limits<T>::min());
    // NaN fails this comparison and so takes the minimum. For T = uint8_t, -3 gives 0, 300 gives
    // 255, and 7.9 truncates to 7.
    if (!(dValue >= dMin))
        return std::numeric_limits<T>::min();
    return dValue >= dMax ? std::numeric_limits<T>::max() : static_cast<T>(dValue);
}

// The settings table: each name and what it does to the file's settings.
struct SSetting {
    const char* pszName;
    // Every entry takes the writer's read-ahead flag as well, so that one pointer type serves both
    // the file's settings and the writer's.
    void (*pfnApply)(CFile& file, bool& bReadAhead, const CView::ParameterValuePairBase& parameter);
};

template <uint32_t N>
void SetProfile(CFile& file, bool&, const CView::ParameterValuePairBase&)
{
    file.m_Profile = N;
}
template <uint32_t N>
void SetProgression(CFile& file, bool&, const CView::ParameterValuePairBase&)
{
    file.m_Progression = N;
}
// The stored type is the member's own, so each setting saturates to its field's range.
template <auto Member>
void SetValue(CFile& file, bool&, const CView::ParameterValuePairBase& parameter)
{
    using T = std::remove_reference_t<decltype(file.*Member)>;
    file.*Member = Saturated<T>(ParameterNumber(parameter));
}
template <auto Member>
void SetFlag(CFile& file, bool&, const CView::ParameterValuePairBase& parameter)
{
    // Any nonzero value, NaN included, sets the flag to 1.
    file.*Member = ParameterNumber(parameter) != 0.0 ? 1 : 0;
}
// Writes the writer's flag, not the file: it decides how many buffer sets InitLineQueue makes.
void SetReadAhead(CFile&, bool& bReadAhead, const CView::ParameterValuePairBase& parameter)
{
    bReadAhead = ParameterNumber(parameter) != 0.0;
}

// ApplyParameters uses the first entry whose name matches a parameter. Parameters are walked in
// order, so a later one for the same field overwrites an earlier one.
constexpr SSetting kSettings[] = {
    {"JP2:COMPRESS:PROFILE:BASELINE:0", SetProfile<0>},
    {"JP2:COMPRESS:PROFILE:BASELINE:1", SetProfile<1>},
    {"JP2:COMPRESS:PROFILE:BASELINE:2", SetProfile<2>},
    {"JP2:COMPRESS:PROFILE:NITF:BIIF:NPJE", SetProfile<3>},
    {"JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE", SetProfile<4>},
    {"JP2:COMPRESS:LEVELS", SetValue<&CFile::m_Levels>},
    {"JP2:COMPRESS:LAYERS", SetValue<&CFile::m_Layers>},
    {"JP2:COMPRESS:PRECINCT:WIDTH", SetValue<&CFile::m_PrecinctWidth>},
    {"JP2:COMPRESS:PRECINCT:HEIGHT", SetValue<&CFile::m_PrecinctHeight>},
    {"JP2:COMPRESS:TILE:WIDTH", SetValue<&CFile::m_TileWidth>},
    {"JP2:COMPRESS:TILE:HEIGHT", SetValue<&CFile::m_TileHeight>},
    {"JP2:COMPRESS:INCLUDE:SOP", SetFlag<&CFile::m_IncludeSOP>},
    {"JP2:COMPRESS:INCLUDE:EPH", SetFlag<&CFile::m_IncludeEPH>},
    {"JP2:COMPRESS:CODESTREAM:ONLY", SetFlag<&CFile::m_CodestreamOnly>},
    {"JP2:COMPRESS:PROGRESSION:LRCP", SetProgression<0>},
    {"JP2:COMPRESS:PROGRESSION:RLCP", SetProgression<1>},
    {"JP2:COMPRESS:PROGRESSION:RPCL", SetProgression<2>},
    {"JP2:COMPRESS:MT:READ", SetReadAhead},
};

// RGB and YUV input both go through the colour-transform node.
bool IsColourTransformed(int32_t nColourSpace)
{
    return nColourSpace == QRX_COLOURSPACE_RGB || nColourSpace == QRX_COLOURSPACE_YUV;
}

// ---- input conversion ----

// Only the low 16 or 32 bits of a value are stored, without an undefined narrowing.
template <class TCell>
TCell Wrapped(int64_t nValue)
{
    using TUnsigned = std::make_unsigned_t<TCell>;
    // Going through the unsigned type makes the narrowing modular: 40000 stored as int16_t becomes
    // -25536.
    return static_cast<TCell>(static_cast<TUnsigned>(static_cast<uint64_t>(nValue)));
}

template <class TIn, class TCell>
void ConvertIntegers(const void* pInput, uint32_t nStep, uint32_t nCells, int64_t nShift, void* pLine)
{
    const auto* pIn = static_cast<const TIn*>(pInput);
    auto* pOut = static_cast<TCell*>(pLine);
    for (uint32_t i = 0; i < nCells; ++i) {
        // Unsigned 64-bit input keeps its bits: only the low 16 or 32 of them are stored.
        const uint64_t nValue = static_cast<uint64_t>(static_cast<int64_t>(pIn[size_t{i} * nStep]));
        // The subtraction is done in uint64_t, so it cannot overflow. Integers are not clamped: an
        // unsigned 8-bit component given 300 stores 300 - 128 = 172, and 200 stores 72.
        pOut[i] = Wrapped<TCell>(static_cast<int64_t>(nValue - static_cast<uint64_t>(nShift)));
    }
}

template <class TIn, class TCell>
void ConvertReals(const void* pInput, uint32_t nStep, uint32_t nCells, int64_t nLow, int64_t nHigh, int64_t nShift,
                  void* pLine)
{
    const auto* pIn = static_cast<const TIn*>(pInput);
    auto* pOut = static_cast<TCell*>(pLine);
    // For a 32-bit unsigned component, nHigh = 4294967295 becomes 4294967296.0f, which is why the
    // rounded value is clamped again.
    const float fLow = static_cast<float>(nLow), fHigh = static_cast<float>(nHigh);
    // The caller's rounding mode is saved here and restored after the loop, so the conversion
    // always rounds to nearest.
    const int nSaved = std::fegetround();
    (void)std::fesetround(FE_TONEAREST);
    for (uint32_t i = 0; i < nCells; ++i) {
        float f;
        if constexpr (std::is_same_v<TIn, double>)
            f = QRX::detail::RoundToSingle(pIn[size_t{i} * nStep]);
        else
            f = pIn[size_t{i} * nStep];
        // NaN takes the bottom of the range; the bounds are applied again after rounding, because
        // the single-precision top can lie above the component's largest value.
        f = !(f >= fLow) ? fLow : std::min(f, fHigh);
        // For an unsigned 8-bit component, -3.2 and NaN give 0 and store -128, and 255.6 gives 255
        // and stores 127.
        const int64_t n = std::clamp<int64_t>(QRX::detail::RoundToInt64(f), nLow, nHigh);
        pOut[i] = Wrapped<TCell>(n - nShift);
    }
    (void)std::fesetround(nSaved);
}

// One pass from the input cells straight into the line's cells.
template <class TCell>
bool ConvertInto(const void* pInput, SDK::CellType eInput, uint32_t nStep, uint32_t nCells, int64_t nLow,
                 int64_t nHigh, int64_t nShift, void* pLine)
{
    // One instance per input type; any other type returns false with the line untouched.
    switch (eInput) {
    case SDK::CELL_UINT8: ConvertIntegers<uint8_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_UINT16: ConvertIntegers<uint16_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_UINT32: ConvertIntegers<uint32_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_UINT64: ConvertIntegers<uint64_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_INT8: ConvertIntegers<int8_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_INT16: ConvertIntegers<int16_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_INT32: ConvertIntegers<int32_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_INT64: ConvertIntegers<int64_t, TCell>(pInput, nStep, nCells, nShift, pLine); return true;
    case SDK::CELL_IEEE4: ConvertReals<float, TCell>(pInput, nStep, nCells, nLow, nHigh, nShift, pLine); return true;
    case SDK::CELL_IEEE8: ConvertReals<double, TCell>(pInput, nStep, nCells, nLow, nHigh, nShift, pLine); return true;
    default: return false;
    }
}

}  // namespace

namespace detail {

SDK::CellType LineTypeFor(uint8_t nBits)
{
    // Up to 12 bits use 16-bit cells; 13 bits and more use 32-bit cells.
    return nBits <= 12 ? SDK::CELL_INT16 : SDK::CELL_INT32;
}

bool ConvertInputLine(const void* pInput, SDK::CellType eInput, uint32_t nStep, uint32_t nCells,
                      const SComponentFormat& format, void* pLine)
{
    // Depths from 1 to 32 bits and the two line types are the only ones taken; the other fields
    // are not checked.
    if (pInput == nullptr || pLine == nullptr || format.nBits == 0 || format.nBits > 32 ||
        (format.eLineType != SDK::CELL_INT16 && format.eLineType != SDK::CELL_INT32))
        return false;
    // Unsigned samples are shifted down by half their range. An unsigned 8-bit component has shift
    // 128, low 0 and high 255. A signed 12-bit one has shift 0, low -2048 and high 2047. For 32
    // unsigned bits, high is 2^32 - 1, which fits in int64_t.
    const int64_t nShift = format.bSigned ? 0 : int64_t{1} << (format.nBits - 1);
    const int64_t nLow = format.bSigned ? -(int64_t{1} << (format.nBits - 1)) : 0;
    const int64_t nHigh = format.bSigned ? (int64_t{1} << (format.nBits - 1)) - 1 : (int64_t{1} << format.nBits) - 1;
    if (format.eLineType == SDK::CELL_INT16)
        return ConvertInto<int16_t>(pInput, eInput, nStep, nCells, nLow, nHigh, nShift, pLine);
    return ConvertInto<int32_t>(pInput, eInput, nStep, nCells, nLow, nHigh, nShift, pLine);
}

}  // namespace detail

// ---- the writer ----

CWriter::CWriter(CView* pView) : CView::CWriterBase(pView)
{
    (void)SetName(CWideText(u"JP2C Writer"));
    QRXFileInfoInit(&m_FileInfo);
    // The key identifies this writer's lines to the transform and the file; without a view, a
    // fresh key is taken.
    m_nKey = pView != nullptr ? pView->GetContextKey() : SDK::CNode2D::NextContextKey();
}

CWriter::~CWriter()
{
    // Done first, so that no line is written while the transform and line buffers below are
    // released.
    StopAndReap();
    m_pOwnedTransform.reset();
    m_pTransform = nullptr;
    m_Lines.clear();
    StopAndReleaseQueues();
    // The callback captures this, and it is cleared before the file is released below.
    if (CFile* pFile = GetJP2File())
        pFile->m_fnAssemblyProgress = nullptr;  // it reports through this writer
    if (m_pView != nullptr && m_pView->GetFile() != nullptr) {
        // The factory closes the file: that ends its compression and removes its temporary streams.
        CError released;
        SDK::CFileBase::ReleaseClient(released, m_pView, true);
    }
    // m_bComplete is set only when WriteLine has written the last line without a failure.
    if (!m_bComplete)
        RemovePartialOutput();
    QRXFileInfoFree(&m_FileInfo);
}

void CWriter::RemovePartialOutput()
{
    // Empty when writing into a caller's stream, so nothing is deleted then.
    if (m_OutputName.Length() == 0)
        return;
    (void)QRXDeleteFileW(m_OutputName.c_str());
    if ((QRXGetGeodataUsage() & kWorldFileUsage) != 0) {
        // The world file's name is derived from the output's, and it is deleted only when the
        // usage bit is set and a name results.
        const std::string worldFile = CGeoTransform::WorldFileName(QRXWideToUtf8(m_OutputName.c_str()));
        if (!worldFile.empty())
            (void)QRXDeleteFileW(CWideText(worldFile.c_str()).c_str());
    }
}

CFile* CWriter::GetJP2File()
{
    // Null until the output is open, or when the output is not a JPEG 2000 file.
    return dynamic_cast<CFile*>(GetFile());
}

QRXFileInfo* CWriter::GetFileInfo()
{
    CFile* pFile = GetJP2File();
    // Before the output exists, callers get the writer's own record.
    return pFile != nullptr ? pFile->GetFileInfo() : &m_FileInfo;
}

CError CWriter::Open(const CWideText& name, CIOStream* pStream)
{
    CView& view = *m_pView;
    if (view.IsLineInput() != 1) {
        QRXSetThreadErrorFromTable(QRX_ERROR_COMPRESSION, "Unsupported Compression input method");
        return CError(QRX_ERROR_COMPRESSION, kOpenLocation, CWideText(u"Unsupported Compression input method"));
    }
    if (view.GetWidth() < 2 || view.GetHeight() < 2)
        return Refuse(QRX_ERROR_INPUT_TOO_SMALL, "Input image size is too small to compress");
    QRX_RETURN_IF_FAILED(CheckColourBands(), kOpenLocation, u"Colour bands");
    QRX_RETURN_IF_FAILED(OpenOutput(name, pStream), kOpenLocation, u"Output file");
    // OpenOutput has refused any output that is not a CFile, so this is not null here.
    CFile& file = *GetJP2File();
    // Parameters are applied only once the file exists, because ApplyParameters does nothing while
    // GetJP2File is null. The queue is sized after them, since the read-ahead flag sets its depth.
    view.ApplyParameters();
    QRX_RETURN_IF_FAILED(InitLineQueue(), kOpenLocation, u"Line queue");
    QRX_RETURN_IF_FAILED(DescribeImage(m_FileInfo), kOpenLocation, u"File information");
    QRX_RETURN_IF_FAILED(LinkTransform(file, m_FileInfo), kOpenLocation, u"Colour transform");
    MoveLabelBoxes(file);
    // A set-up the file refuses fails the open: nothing could be written into it.
    QRX_RETURN_IF_FAILED(file.OpenForWrite(m_FileInfo), kOpenLocation, u"Write set-up");
    if (view.GetFileMetaData() != nullptr)
        QRX_RETURN_IF_FAILED(file.SetFileMetaData(view.GetFileMetaData()), kOpenLocation, u"File metadata");
    // ReportLine divides by this height to get its percentage.
    m_Status.nPartsExpected = view.GetHeight();
    file.m_fnAssemblyProgress = [this](double dPercent) { ReportSerialisation(static_cast<float>(dPercent)); };
    // The last step of the open is the memory check, and its result is returned.
    return CheckCompressionMemory();
}

CError CWriter::CheckColourBands() const
{
    const auto& bands = m_pView->GetBandInfo();
    // Other colour spaces have no transform, so their bands may differ.
    if (!IsColourTransformed(m_pView->GetColourSpace()))
        return CError();
    // The colour transform mixes the first three bands: they must share one sample format.
    if (bands.size() < 3)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Colour images need at least three bands");
    // Only the first three bands are compared; for example, 8, 8 and 16 bits are refused, and
    // further bands may have any format.
    for (size_t b = 1; b < 3; ++b) {
        if (bands[b].nBits != bands[0].nBits || bands[b].bSigned != bands[0].bSigned)
            return Refuse(QRX_ERROR_INVALID_PARAMETER, "The three colour bands need the same bit depth and sign");
    }
    return CError();
}

CError CWriter::OpenOutput(const CWideText& name, CIOStream* pStream)
{
    CError error;
    if (pStream != nullptr) {
        SDK::CFileBase::OpenStreamForClient(error, m_pView, pStream);
    } else {
        // The name is recorded only once the file has opened, so a failed open deletes nothing.
        SDK::CFileBase::OpenForClient(error, m_pView, name, true, CWideText());
        // From here a compression that does not reach its end leaves no output behind.
        if (!error.Failed())
            m_OutputName = name;
    }
    if (error.Failed())
        return error;
    if (GetJP2File() == nullptr)
        return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "The output is not a JPEG 2000 file");
    return CError();
}

void CWriter::ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters)
{
    CFile* pFile = GetJP2File();
    if (pFile == nullptr)
        return;
    for (const CView::ParameterValuePairBase* pParameter : parameters) {
        for (const SSetting& setting : kSettings) {
            // Null entries are skipped. The inner loop stops at the first matching name.
            if (pParameter != nullptr && pParameter->IsNamed(setting.pszName)) {
                setting.pfnApply(*pFile, m_bReadAhead, *pParameter);
                break;
            }
        }
    }
}

CError CWriter::InitLineQueue()
{
    const uint32_t nBands = m_pView != nullptr ? m_pView->GetBandCount() : 0;
    // Without a view, the sets are made for zero bands.
    return m_FreeBuffers.Resize(m_bReadAhead ? kReadAheadSets : 1, nBands);
}

CError CWriter::DescribeImage(QRXFileInfo& info) const
{
    CView& view = *m_pView;
    info.nWidth = view.GetWidth();
    info.nHeight = view.GetHeight();
    info.nBands = static_cast<uint16_t>(view.GetBandCount());
    // The rate is clamped, then truncated: 0.5 gives 1, 20.7 gives 20, and 1e6 gives 65535.
    info.nCompressionRatio = static_cast<uint16_t>(std::clamp(view.GetCompressionRate(), 1.0, 65535.0));
    info.fCellIncrementX = view.GetCellSizeX();
    info.fCellIncrementY = view.GetCellSizeY();
    info.fOriginX = view.GetOriginX();
    info.fOriginY = view.GetOriginY();
    // The record's earlier strings are freed before they are replaced; missing ones become empty
    // strings.
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    info.szDatum = QRXStrDup(view.GetDatum() != nullptr ? view.GetDatum() : "");
    info.szProjection = QRXStrDup(view.GetProjection() != nullptr ? view.GetProjection() : "");
    if (info.szDatum == nullptr || info.szProjection == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    info.eCellUnits = QRXCellSizeUnits(view.GetCellSizeUnits());
    info.eCellType = view.GetCellType();
    info.fCWRotationDegrees = view.GetRotation();
    info.nFormatVersion = 1;
    info.nBitDepth = view.GetBitDepth();
    // RGB input is recorded as YUV, because the transform node turns it into YUV before the file
    // sees it.
    info.eColourSpace = view.GetColourSpace() == QRX_COLOURSPACE_RGB ? QRX_COLOURSPACE_YUV : QRXColourSpace(view.GetColourSpace());
    if (QRXFileBandInfoAllocate(&info.pBandInfo, info.nBands) != QRX_ERROR_NONE)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    const auto& bands = view.GetBandInfo();
    // Only the bands the view describes are filled in.
    for (uint16_t b = 0; b < info.nBands && b < bands.size(); ++b) {
        info.pBandInfo[b].nBits = bands[b].nBits;
        info.pBandInfo[b].bSigned = bands[b].bSigned;
        info.pBandInfo[b].szDescription = QRXStrDup(bands[b].pszDescription != nullptr ? bands[b].pszDescription : "");
    }
    return CError();
}

CError CWriter::LinkTransform(CFile& file, QRXFileInfo& info)
{
    m_LineTypes.assign(info.nBands, SDK::CELL_INT16);
    for (uint16_t b = 0; b < info.nBands; ++b)
        m_LineTypes[b] = detail::LineTypeFor(info.pBandInfo[b].nBits);
    m_Lines.resize(info.nBands);
    if (!IsColourTransformed(m_pView->GetColourSpace())) {
        // Without a colour transform, lines go straight into the file.
        m_pTransform = &file;
        return CError();
    }
    m_pOwnedTransform.reset(new (std::nothrow) JPC::CMCTNode());
    if (!m_pOwnedTransform)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    m_pTransform = m_pOwnedTransform.get();
    for (uint16_t b = 0; b < info.nBands; ++b) {
        // Each band gets one input of the node, fed from the file under this writer's key.
        if (!m_pTransform->AddInput(m_nKey, &file))
            return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    }
    return CError();
}

void CWriter::MoveLabelBoxes(CFile& file)
{
    std::vector<SDK::CBox*>& boxes = m_pView->GetExtraBoxes();
    for (SDK::CBox* pBox : boxes) {
        // A box queued for the output is written with it.
        pBox->m_bPresent = true;
        file.AddOtherChild(pBox);
    }
    boxes.clear();
}

CError CWriter::ApplyGeotiffTags(SDK::CBox* pBox)
{
    CFile* pFile = GetJP2File();
    if (pFile == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::JP2::CWriter::ApplyGeotiffTags", CWideText());
    // A box that is not a tag box adds no registration, but the georeferencing boxes are still
    // built.
    if (auto* pTags = dynamic_cast<VAV::GeotiffTagBox*>(pBox)) {
        const QRXError eError = pTags->GetFileInfo(*pFile->GetFileInfo());
        if (eError != QRX_ERROR_NONE)
            return CError(eError, "QRX::JP2::CWriter::ApplyGeotiffTags", CWideText());
    }
    pFile->SetupGeodataBoxes();
    return CError();
}

CError CWriter::StartCompression()
{
    // A null box only builds the georeferencing boxes, and it fails when no JPEG 2000 file is
    // open. That makes pFile non-null below.
    QRX_RETURN_IF_FAILED(ApplyGeotiffTags(nullptr), "QRX::JP2::CWriter::StartCompression", u"Georeferencing");
    CFile* pFile = GetJP2File();
    return pFile->UnParseHeaders();
}

uint64_t CWriter::EstimateCompressionMemory()
{
    CFile* pFile = GetJP2File();
    // 0 before the output is open.
    return pFile != nullptr ? pFile->GetCompressionMemoryEstimate() : 0;
}

bool CWriter::WriteBand(uint16_t nBand, SDK::CellType eCellType, const void* pLine, uint32_t nStep)
{
    CFile& file = *GetJP2File();
    const int32_t nWidth = file.GetComponentWidth(nBand);
    const auto y = static_cast<int32_t>(m_nCurrentLine);
    // The colour transform takes the three colour bands in one cell type.
    const SDK::CellType eLineType = m_pOwnedTransform && nBand < 3 ? std::max({m_LineTypes[0], m_LineTypes[1], m_LineTypes[2]})
                                                                  : m_LineTypes[nBand];
    SDK::CBuffer2D& line = m_Lines[nBand];
    // The band's reused buffer is reallocated as row y of the component's own width; a
    // non-positive width fails the band.
    if (nWidth <= 0 || !line.Alloc(SDK::CRect2D(0, y, nWidth, y + 1), eLineType, 0))
        return false;
    // Depth and sign come from the file's SIZ component, not from the view's band list.
    const JPC::CSIZMarker::CComponentInfo& component = file.m_SIZ.m_vComponents[nBand];
    const detail::SComponentFormat format{component.m_nDepth, component.m_bSigned, eLineType};
    // A conversion that fails leaves the line unpushed.
    return detail::ConvertInputLine(pLine, eCellType, nStep, static_cast<uint32_t>(nWidth), format, line.GetData()) &&
           m_pTransform->WriteLine(m_nKey, &line, nBand);
}

CError CWriter::WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps)
{
    // Pushed lines and the ones Run pulls are serialised here.
    CMutexLock lock(&m_LineLock);
    // After a failure nothing takes lines any more: the output would be broken.
    if (const CError stored = GetError(); stored.Failed())
        return stored;
    CFile* pFile = GetJP2File();
    // Too few bands or a line past the height is refused without storing the error.
    if (pFile == nullptr || m_pTransform == nullptr || ppLines == nullptr || nBands < m_Lines.size() ||
        m_nCurrentLine >= m_pView->GetHeight())
        return Refuse(QRX_ERROR_COMPRESSION, "Could not perform compression", kWriteLocation);
    const bool bLastLine = m_nCurrentLine + 1 == m_pView->GetHeight();
    bool bWritten = true;
    bool bLineReported = false;
    for (uint16_t b = 0; b < m_Lines.size(); ++b) {
        // Only the last band of the last line assembles the file.
        const bool bAssembles = bLastLine && b + 1u == m_Lines.size();
        // The last line is reported before its band assembles the file, so that the progress only
        // rises: the line's share stays below 95 %, the assembly's lies between 95 and 100 %.
        if (bAssembles) {
            ReportLine(m_nCurrentLine);
            bLineReported = true;
            ReportSerialisation(95.0f);
        }
        const int64_t nStart = QRXGetTimeStampMs();
        // WriteBand runs before the && with the earlier result, so later bands are still written
        // after one fails. A null band pointer fails without writing, and missing steps mean step
        // 1.
        bWritten = ppLines[b] != nullptr && WriteBand(b, eCellType, ppLines[b], pSteps != nullptr ? pSteps[b] : 1) && bWritten;
        // Counter 2 takes the assembling band's time, counter 1 every other band's.
        AddTime(bAssembles ? 2 : 1, nStart);
    }
    if (!bLineReported)
        ReportLine(m_nCurrentLine);
    if (!bWritten) {
        const CError failed = Refuse(QRX_ERROR_COMPRESSION, "Could not perform compression", kWriteLocation);
        // Stored so that every later call returns it at the top.
        SetError(failed);
        return failed;
    }
    if (bLastLine) {
        // Keeps the destructor from deleting the finished output.
        m_bComplete = true;
        if (TimeCounters* pCounters = m_pView->GetTimeCounters())
            pCounters->Merge();
        ReportSerialisation(100.0f);
    }
    return CError();
}

void CWriter::AddTime(int32_t nCounter, int64_t nStart)
{
    if (TimeCounters* pCounters = m_pView->GetTimeCounters()) {
        // A clock that steps back adds 0 instead of a negative time.
        const int64_t nElapsed = std::max<int64_t>(0, QRXGetTimeStampMs() - nStart);
        pCounters->Add(nCounter, &nElapsed);
    }
}

void CWriter::ReportLine(uint32_t nLine)
{
    m_Status.nPartsReceived = nLine;
    const float fPercent =
        m_Status.nPartsExpected != 0 ? static_cast<float>(nLine) / static_cast<float>(m_Status.nPartsExpected) * 95.0f : 0.0f;
    m_pView->CompressionStatusHook(fPercent, CWideText(), &m_Status);
    CView::CompressionClient* pClient = m_pView->GetCompressionClient();
    if (pClient != nullptr && pClient->pfnProgress != nullptr)
        pClient->pfnProgress(pClient, nLine);
}

void CWriter::ReportSerialisation(float fPercent)
{
    m_pView->CompressionStatusHook(fPercent, CWideText(kSerialisingText), &m_Status);
}

uint64_t CWriter::Run(void* /*pData*/)
{
    CView& view = *m_pView;
    std::vector<void*> lines;
    while (KeepRunning() && !view.GetCompressionError().Failed()) {
        if (m_nCurrentLine >= view.GetHeight())
            break;
        std::unique_ptr<SDK::Buffer2DSet> pSet;
        while (!pSet) {
            pSet = m_FilledBuffers.Pop(kPopWaitMs);
            // Nothing arrived in time and the queue is stopped or the run is cancelled: the
            // writer's stored error is handed to the view and the thread ends.
            if (!pSet && (IsCancelled() || m_FilledBuffers.IsStopped() || !KeepRunning())) {
                view.SetCompressionError(GetError());
                return 0;
            }
        }
        lines.clear();
        // The set holds one buffer per band, passed as single-precision lines with step 1.
        for (SDK::CBuffer2D& buffer : *pSet)
            lines.push_back(buffer.GetData());
        const CError error = WriteLine(SDK::CELL_IEEE4, static_cast<uint16_t>(lines.size()), lines.data(), nullptr);
        if (error.Failed()) {
            view.SetCompressionError(error);
            (void)m_FreeBuffers.Push(std::move(pSet));
            break;
        }
        // The line advances only after a successful write.
        ++m_nCurrentLine;
        (void)m_FreeBuffers.Push(std::move(pSet));
    }
    return 0;
}

// ---- registration ----

CView::CWriterBase* MakeJP2Writer(CView& view)
{
    // Null when the allocation fails.
    return new (std::nothrow) CWriter(&view);
}

bool RegisterJP2Writer()
{
    // The entry is copied, only its writer maker is replaced, and it is written back whole.
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
    entry.pfnMakeWriter = MakeJP2Writer;
    return SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_JP2, entry);
}

}  // namespace QRX::JP2
