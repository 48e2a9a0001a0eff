/*
 * Converts decoded channels to RGB in one of two ways: sYCC through fixed coefficients, or an
 * embedded ICC profile to sRGB through a CICCConversion shared per file. It keeps four transforms,
 * one per layout (16-bit or double, grey or RGB), each built on first need. Both nodes look up
 * cached buffers for their three inputs and read the inputs only when not all three already hold
 * the destination's rectangle. The YCbCr node computes the requested channel from those buffers on
 * every call. The ICC node converts the buffers in place right after a fresh read, then copies the
 * requested channel out. ByWorkType dispatches int16, int32, int64 and float cells; any other cell
 * type is left unconverted.
 */
#include "jpc/pipeline/colour.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffers/line_resampler.h"
#include "jpc/codestream/main_header.h"
#include "jpc/pipeline/node_buffers.h"
#include "runtime/log.h"
#include "runtime/x86_convert.h"

namespace QRX::JPC {

namespace {

using SDK::CBuffer2D;
using QRX::detail::ColourFormat;

// ---- Cells as numbers ----

template <class T>
double CellToDouble(T value)
{
    // int16 and int32 cells reach Int64ToDouble widened to int64; float cells are returned
    // unchanged.
    if constexpr (std::is_same_v<T, float>)
        return value;
    else
        return QRX::detail::Int64ToDouble(value);
}

// To the nearest integer for integer cells (keeping the low bits), since a transform that keeps a
// value gives it back a hair off (127.99999 for 128); as single precision for float cells.
template <class T>
T DoubleToCell(double value)
{
    if constexpr (std::is_same_v<T, float>)
        return QRX::detail::RoundToSingle(value);
    else
        return static_cast<T>(QRX::detail::TruncateToInt64(QRX::detail::NearestEven(value)));
}

// Used by the integer YCbCr path, which does its arithmetic in single precision.
template <class T>
float CellToSingle(T value)
{
    if constexpr (std::is_same_v<T, float>)
        return value;
    else
        return QRX::detail::Int64ToSingle(value);
}

// ---- YCbCr ----

constexpr float kCrToR = 1.402f, kCbToG = 0.3441362f, kCrToG = 0.7141363f, kCbToB = 1.772f;

// Float cells are computed in double and rounded to single once; integer cells are computed in
// single and rounded to an integer. For example, y=100, cb=128, cr=228 gives R = 100 + 1.402*100 =
// 240.2 → 240, G = 100 - 71.41363 = 28.58637 → 29 and B = 100.
template <class T>
T YCbCrChannel(T y, T cb, T cr, uint16_t nChannel)
{
    if constexpr (std::is_same_v<T, float>) {
        const double dCb = double{cb} - 128.0, dCr = double{cr} - 128.0;
        const double value = nChannel == 0   ? double{y} + double{kCrToR} * dCr
                             : nChannel == 1 ? double{y} - double{kCbToG} * dCb - double{kCrToG} * dCr
                                             : double{y} + double{kCbToB} * dCb;
        return QRX::detail::RoundToSingle(value);
    } else {
        const float fY = CellToSingle(y), fCb = CellToSingle(cb) - 128.0f, fCr = CellToSingle(cr) - 128.0f;
        const float value = nChannel == 0   ? fY + kCrToR * fCr
                            : nChannel == 1 ? fY - kCbToG * fCb - kCrToG * fCr
                                            : fY + kCbToB * fCb;
        // int64 cells keep their full range; int16 cells go through the 32-bit rounding and are
        // then narrowed.
        if constexpr (sizeof(T) == 8)
            return QRX::detail::RoundToInt64(value);
        else
            return static_cast<T>(QRX::detail::RoundToInt32(value));
    }
}

// Only the overlap of input 0 and the destination is written; Cb and Cr are indexed at the same
// cells, so they must cover that overlap too.
template <class T>
void YCbCrRows(CBuffer2D* const* ppBuffers, CBuffer2D& destination, uint16_t nChannel)
{
    SDK::CRect2D overlap;
    ppBuffers[0]->Intersect(overlap, destination);
    for (int64_t y = overlap.m_nY0; y < overlap.m_nY1; ++y) {
        const T* pY = reinterpret_cast<const T*>(ppBuffers[0]->CellAt(overlap.m_nX0, y));
        const T* pCb = reinterpret_cast<const T*>(ppBuffers[1]->CellAt(overlap.m_nX0, y));
        const T* pCr = reinterpret_cast<const T*>(ppBuffers[2]->CellAt(overlap.m_nX0, y));
        T* pOut = reinterpret_cast<T*>(destination.CellAt(overlap.m_nX0, y));
        for (int64_t i = 0; i < overlap.GetWidth(); ++i)
            pOut[i] = YCbCrChannel(pY[i], pCb[i], pCr[i], nChannel);
    }
}

// Reads the three inputs for the destination's rectangle into their cached buffers unless they hold
// it already. False for a failed read (the input's error copied) or, with error 46, no buffer.
bool ReadThreeInputs(SDK::CNode2D& node, uint64_t nKey, SDK::CNode2D::Context& context,
                     const CBuffer2D& destination, CBuffer2D** ppBuffers, bool& bFresh, const char* pLocation)
{
    // bAllFound is true when all three cached buffers already hold the rectangle. bFresh then
    // stays false, which is how the ICC node knows to convert only buffers it has just read.
    bool bAllFound = false;
    if (!QRX::JPC::detail::FindInputBuffers(context, destination, 2, 3, ppBuffers, bAllFound)) {
        node.Set(QRX_ERROR_OUT_OF_MEMORY, pLocation);
        return false;
    }
    bFresh = !bAllFound;
    if (bAllFound)
        return true;
    return QRX::JPC::detail::ReadEachInput(node, nKey, ppBuffers, 3);
}

// ---- ICC rows ----

struct ChannelScale {
    // Example: a signed 12-bit channel gives shift 4, range 4096 and offset 2048, so a cell of
    // -2048 maps to 0.0 and 2047 maps to 4095/4096.
    int nShift16;     // 16 - depth, for the 16-bit layout
    double dRange;    // 2^depth
    double dOffset;   // 2^(depth - 1) for a signed channel, else 0
};

ChannelScale ScaleOf(const CICCConversion::ChannelFormat& format)
{
    const double range = std::ldexp(1.0, format.nDepth);
    return {16 - format.nDepth, range, format.bSigned ? range / 2 : 0.0};
}

// The interleaved pixels of one row on their way through the transform, sized once per rectangle.
template <class Sample>
struct SRowPixels {
    // The input holds nChannels samples per pixel, but the output always holds three, because both
    // transforms produce RGB even from grey.
    SRowPixels(size_t nWidth, size_t nChannels) : in(nWidth * nChannels), out(nWidth * 3) {}
    std::vector<Sample> in, out;
};

// Converts one row of nChannels planar channels (1 or 3) through the transform into RGB, writing
// back channel c's result (for a grey row: the R value).
template <class T, class Sample>
void ConvertRow(T* const* ppCells, size_t nChannels, size_t nWidth, const ChannelScale* pScales,
                const QRX::detail::CColourTransform& transform, SRowPixels<Sample>& pixels)
{
    // The double layout maps a cell to (cell + offset) / range, and back as out * range - offset,
    // rounded. The 16-bit layout shifts left to fill 16 bits and right on the way back, so an
    // 8-bit cell of 200 goes in as 51200 and, if unchanged, returns as 200.
    Sample* pIn = pixels.in.data();
    const Sample* pOut = pixels.out.data();
    for (size_t c = 0; c < nChannels; ++c) {
        const T* pCells = ppCells[c];
        if constexpr (std::is_same_v<Sample, double>) {
            const double offset = pScales[c].dOffset, range = pScales[c].dRange;
            for (size_t i = 0; i < nWidth; ++i)
                pIn[i * nChannels + c] = (CellToDouble(pCells[i]) + offset) / range;
        } else {
            const int shift = pScales[c].nShift16;
            for (size_t i = 0; i < nWidth; ++i)
                pIn[i * nChannels + c] = static_cast<uint16_t>(static_cast<uint64_t>(pCells[i]) << shift);
        }
    }
    // The input and output are separate vectors, so the transform never works in place here.
    transform.Apply(pIn, pixels.out.data(), static_cast<uint32_t>(nWidth));
    for (size_t c = 0; c < nChannels; ++c) {
        T* pCells = ppCells[c];
        if constexpr (std::is_same_v<Sample, double>) {
            const double offset = pScales[c].dOffset, range = pScales[c].dRange;
            for (size_t i = 0; i < nWidth; ++i)
                pCells[i] = DoubleToCell<T>(pOut[i * 3 + c] * range - offset);
        } else {
            const int shift = pScales[c].nShift16;
            for (size_t i = 0; i < nWidth; ++i)
                pCells[i] = static_cast<T>(pOut[i * 3 + c] >> shift);
        }
    }
}

template <class T, class Sample>
void ConvertRows(CBuffer2D* const* ppBuffers, size_t nChannels, const ChannelScale* pScales,
                 const QRX::detail::CColourTransform& transform)
{
    // The width comes from buffer 0, and every buffer is walked over buffer 0's rows. The pixel
    // vectors are sized once and reused for each row.
    const size_t width = QRX::JPC::detail::RowWidth(*ppBuffers[0]);
    SRowPixels<Sample> pixels(width, nChannels);
    for (int64_t y = ppBuffers[0]->m_nY0; y < ppBuffers[0]->m_nY1; ++y) {
        T* cells[3] = {};
        for (size_t c = 0; c < nChannels; ++c)
            cells[c] = QRX::JPC::detail::RowCells<T>(*ppBuffers[c], y);
        ConvertRow(cells, nChannels, width, pScales, transform, pixels);
    }
}

// The double layout serves every cell type; the 16-bit one only integer cells.
template <class T>
void ConvertBuffers(CBuffer2D* const* ppBuffers, size_t nChannels, const ChannelScale* pScales, bool bDouble,
                    const QRX::detail::CColourTransform& transform)
{
    // A float cell with the 16-bit layout does nothing, but both callers set bDouble for float
    // cells, so that combination does not arise.
    if (bDouble)
        ConvertRows<T, double>(ppBuffers, nChannels, pScales, transform);
    else if constexpr (!std::is_same_v<T, float>)
        ConvertRows<T, uint16_t>(ppBuffers, nChannels, pScales, transform);
}

bool IsIntegerWorkType(SDK::CellType eType)
{
    return eType == SDK::CELL_INT16 || eType == SDK::CELL_INT32 || eType == SDK::CELL_INT64;
}

template <class Visit>
void ByWorkType(SDK::CellType eType, Visit visit)
{
    // Any other cell type calls nothing, leaving the buffers as they are.
    switch (eType) {
    case SDK::CELL_INT16: visit(int16_t{}); break;
    case SDK::CELL_INT32: visit(int32_t{}); break;
    case SDK::CELL_INT64: visit(int64_t{}); break;
    case SDK::CELL_IEEE4: visit(float{}); break;
    default: break;
    }
}

}  // namespace

// ---- CYCbCr2RGBNode ----

bool CYCbCr2RGBNode::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    Context* pContext = GetContext(nKey, true);
    if (!pContext || pContext->GetInputCount() < 3)
        return false;
    CBuffer2D* buffers[3] = {};
    bool bFresh = false;
    if (!ReadThreeInputs(*this, nKey, *pContext, *pDestination, buffers, bFresh, "CYCbCr2RGBNode::Read"))
        return false;
    // For channels above 2 the inputs are still read, which fills the cache, but the destination
    // is not written.
    if (nComponent > 2)
        return true;
    // The integer rounding in YCbCrChannel runs under this scope until Read returns.
    QRX::detail::CRoundingScope nearest(false);
    ByWorkType(pDestination->GetCellType(),
               [&](auto cell) { YCbCrRows<decltype(cell)>(buffers, *pDestination, nComponent); });
    return true;
}

// ---- CICCConversion ----

CICCConversion::CICCConversion(const CMainHeader* pCodeStream, const uint8_t* pProfile, uint32_t nProfileLength,
                               CWideText fileName)
    : m_InputProfile(QRX::detail::CColourProfile::FromMemory(pProfile, nProfileLength)),
      m_bMapsColoursApart(m_InputProfile.MapsColoursApart()),
      m_OutputProfile(QRX::detail::CColourProfile::SRGB()),
      m_pCodeStream(pCodeStream),
      m_FileName(std::move(fileName))
{
}

CICCConversion::ChannelFormat CICCConversion::GetChannelFormat(uint32_t nChannel) const
{
    ChannelFormat format;
    // With no header or no components, the default of 8-bit unsigned is used.
    if (!m_pCodeStream || m_pCodeStream->m_SIZ.m_vComponents.empty())
        return format;
    const auto& components = m_pCodeStream->m_SIZ.m_vComponents;
    // A channel past the last component takes the last component's format.
    const auto& component = components[std::min<size_t>(nChannel, components.size() - 1)];
    format.nDepth = static_cast<uint8_t>(std::clamp<int>(component.m_nDepth, 1, 38));
    format.bSigned = component.m_bSigned;
    return format;
}

const QRX::detail::CColourTransform& CICCConversion::GetTransform(bool bDouble, bool bGreyInput) const
{
    // Slot 0 is 16-bit RGB, 1 is 16-bit grey, 2 is double RGB and 3 is double grey. call_once
    // makes concurrent callers wait for the first build, and an invalid result is kept, never
    // retried.
    const size_t slot = (bDouble ? 2 : 0) + (bGreyInput ? 1 : 0);
    std::call_once(m_TransformMade[slot], [&] {
        const ColourFormat input = bDouble ? (bGreyInput ? ColourFormat::kGreyDouble : ColourFormat::kRGBDouble)
                                           : (bGreyInput ? ColourFormat::kGrey16 : ColourFormat::kRGB16);
        const ColourFormat output = bDouble ? ColourFormat::kRGBDouble : ColourFormat::kRGB16;
        // A profile that would paint every colour alike is passed over, as one the library cannot use.
        if (m_bMapsColoursApart)
            m_Transforms[slot] = QRX::detail::CColourTransform::Create(m_InputProfile, input, m_OutputProfile, output);
        // m_Reported is shared by all four slots, so only the first layout that fails is logged.
        if (!m_Transforms[slot].IsValid())
            ReportNoTransform(bGreyInput);
    });
    return m_Transforms[slot];
}

void CICCConversion::ReportNoTransform(bool bGreyInput) const
{
    // The causes are checked in order: an unreadable profile, a profile that maps every colour to
    // one, and then a library that makes no transform for the layout.
    std::call_once(m_Reported, [&] {
        if (!m_InputProfile.IsValid()) {
            QRXLog(QRXLogCategoryCodec, 30000,
                   u"The embedded ICC profile of %ls cannot be read: its colour channels are drawn as stored",
                   m_FileName.c_str());
            return;
        }
        if (!m_bMapsColoursApart) {
            QRXLog(QRXLogCategoryCodec, 30000,
                   u"The embedded ICC profile of %ls maps every colour to one (its colorant matrix is singular): "
                   u"its colour channels are drawn as stored",
                   m_FileName.c_str());
            return;
        }
        const std::string space = m_InputProfile.ColourSpaceName();
        QRXLog(QRXLogCategoryCodec, 30000,
               u"The embedded ICC profile of %ls (colour space '%hs') gives no transform of %hs channels to sRGB: "
               u"its colour channels are drawn as stored",
               m_FileName.c_str(), space.c_str(), bGreyInput ? "grey" : "RGB");
    });
}

// ---- CICC2RGBNode ----

CICC2RGBNode::CICC2RGBNode(const CMainHeader* pCodeStream, const uint8_t* pProfile, uint32_t nProfileLength)
    : m_pConversion(std::make_shared<CICCConversion>(pCodeStream, pProfile, nProfileLength))
{
}

CICC2RGBNode::CICC2RGBNode(std::shared_ptr<const CICCConversion> pConversion)
    : m_pConversion(std::move(pConversion))
{
}

// Runs on every grey read, because the base Read fills the destination directly with no cache. The
// conversion is done in place, and without a transform the samples stay as stored while the call
// still succeeds.
bool CICC2RGBNode::ConvertGrey(CBuffer2D& buffer)
{
    const SDK::CellType eType = buffer.GetCellType();
    const ChannelFormat format = GetChannelFormat(0);
    // Deeper or signed samples, and float cells, cannot travel as unsigned 16-bit values.
    const bool bDouble = eType == SDK::CELL_IEEE4 || format.bSigned || format.nDepth > 16;
    const QRX::detail::CColourTransform& transform = m_pConversion->GetTransform(bDouble, true);
    if (!transform.IsValid())
        return true;
    const ChannelScale scale = ScaleOf(format);
    CBuffer2D* buffers[1] = {&buffer};
    ByWorkType(eType, [&](auto cell) { ConvertBuffers<decltype(cell)>(buffers, 1, &scale, bDouble, transform); });
    return true;
}

void CICC2RGBNode::ConvertRGB(CBuffer2D* const* ppBuffers, bool bDouble, const QRX::detail::CColourTransform& transform)
{
    const ChannelScale scales[3] = {ScaleOf(GetChannelFormat(0)), ScaleOf(GetChannelFormat(1)),
                                    ScaleOf(GetChannelFormat(2))};
    ByWorkType(ppBuffers[0]->GetCellType(),
               [&](auto cell) { ConvertBuffers<decltype(cell)>(ppBuffers, 3, scales, bDouble, transform); });
}

bool CICC2RGBNode::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    Context* pContext = GetContext(nKey, true);
    if (!pContext)
        return false;
    if (pContext->GetInputCount() < 3) {
        if (!SDK::CNode2D::Read(nKey, pDestination, nComponent))
            return false;
        return ConvertGrey(*pDestination);
    }
    const SDK::CellType eType = pDestination->GetCellType();
    // One layout serves all three channels, so a single channel that is signed or deeper than 16
    // bits moves the whole pixel to doubles.
    bool bDouble = eType == SDK::CELL_IEEE4;
    for (uint32_t c = 0; c < 3; ++c) {
        const ChannelFormat format = GetChannelFormat(c);
        bDouble = bDouble || format.bSigned || format.nDepth > 16;
    }
    const QRX::detail::CColourTransform& transform = m_pConversion->GetTransform(bDouble, false);
    // Without a transform, each channel is read straight from its own input; channels above 2
    // succeed without reading anything.
    if (!transform.IsValid())
        return nComponent > 2 || ReadInputs(nKey, {{nComponent, pDestination}});
    CBuffer2D* buffers[3] = {};
    bool bFresh = false;
    if (!ReadThreeInputs(*this, nKey, *pContext, *pDestination, buffers, bFresh, "CICC2RGBNode::Read"))
        return false;
    // Cached buffers were already converted when they were read, so converting them again would
    // apply the transform twice. The 16-bit layout is applied only to integer cells.
    if (bFresh && (bDouble || IsIntegerWorkType(eType)))
        ConvertRGB(buffers, bDouble, transform);
    if (nComponent > 2)
        return true;
    // Only the overlap of the converted channel with the destination is copied.
    return QRX::JPC::detail::CopyOverlap(*buffers[nComponent], *pDestination);
}

}  // namespace QRX::JPC
