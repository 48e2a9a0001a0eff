/*
 * Implements CView's named parameter interface, where callers set or query settings by text name
 * or numeric code, through variadic arguments or a CParameterValue pointer. QRXViewParameterName
 * turns codes into names, and names are matched case-insensitively against kSetters. The matching
 * row decides which type is pulled from the argument list and what SetParameterWorker does with
 * the value. A setting becomes a heap entry appended to m_Parameters, updates view fields mirrored
 * into the opacity and strip views, or changes process-wide geodata state. GetParameterWorker
 * answers from view fields, the JPEG 2000 main header or VAV format callbacks, and returns text as
 * a newly allocated string.
 */
#include "view/view_parameters.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/packet_io_stream.h"
#include "runtime/text_utilities.h"
#include "runtime/thread_error.h"
#include "view/format_registry.h"
#include "view/process_values.h"
#include "view/view_math.h"
#include "view/view_reader.h"

namespace QRX {

namespace {

// What a setter reads through its value pointer; the variadic forms fetch the promoted type.
enum class EValue { None, Int32, UInt8, UInt16, UInt32, Double, Text };

// Each setter row picks one of these. Out-of-range values are dropped without error, and the call
// still reports success. BlockingTime, RefreshTime and Resampling set view fields that are copied
// into the opacity view (and, for resampling, the strip view). HttpHeaders replaces the header
// text, and Dither replaces an existing entry instead of appending.
enum class ESetAction {
    NameOnly,       // name-only entry
    Profile,        // name-only entry, then the NITF profile's settings
    BoolEntry,      // bool entry, true when the value is 1
    ScaleUp,        // the view's scale-up flag
    PrecinctSize,   // unsigned entry, 32 to 32768 and a power of two
    TileSize,       // unsigned entry, at least 32 and a power of two
    Levels,         // unsigned entry, at most 32
    Layers,         // unsigned entry, at most 65535, passed to a JPEG 2000 reader
    GeodataUsage,   // the process-wide usage word
    Reconstruction, // float entry, 0 <= v < 1
    Epsilon,        // the process-wide precision, v >= 0
    BlockingTime,
    RefreshTime,
    HttpHeaders,
    IntEntry,
    Dither,
    UCharEntry,
    UShortEntry,
    Resampling,
};

// Ties a case-insensitive name to the type SetParameterV pulls from the argument list and to the
// action SetParameterWorker runs.
struct SetterRow {
    const char* pName;
    EValue eValue;
    ESetAction eAction;
};

// Searched front to back by FindSetter. A name absent here cannot be set, even when kCodes or the
// getter know it, for example VAV:BACKGROUND:COLOR.
constexpr SetterRow kSetters[] = {
    {"JP2:COMPRESS:PROFILE:BASELINE:0", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:PROFILE:BASELINE:1", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:PROFILE:BASELINE:2", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:PROFILE:NITF:BIIF:NPJE", EValue::None, ESetAction::Profile},
    {"JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE", EValue::None, ESetAction::Profile},
    {"JP2:COMPRESS:PROGRESSION:LRCP", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:PROGRESSION:RLCP", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:PROGRESSION:RPCL", EValue::None, ESetAction::NameOnly},
    {"JP2:COMPRESS:INCLUDE:SOP", EValue::Int32, ESetAction::BoolEntry},
    {"JP2:COMPRESS:INCLUDE:EPH", EValue::Int32, ESetAction::BoolEntry},
    {"JP2:COMPRESS:CODESTREAM:ONLY", EValue::Int32, ESetAction::BoolEntry},
    {"JP2:COMPRESS:MT:READ", EValue::Int32, ESetAction::BoolEntry},
    {"JPC:DECOMPRESS:AUTOSCALE:UP", EValue::Int32, ESetAction::ScaleUp},
    {"JPC:DECOMPRESS:AUTOGEN:EXTINDEX", EValue::Int32, ESetAction::BoolEntry},
    {"JPC:DECOMPRESS:USE:EXTINDEX", EValue::Int32, ESetAction::BoolEntry},
    {"JP2:COMPRESS:PRECINCT:WIDTH", EValue::UInt32, ESetAction::PrecinctSize},
    {"JP2:COMPRESS:PRECINCT:HEIGHT", EValue::UInt32, ESetAction::PrecinctSize},
    {"JP2:COMPRESS:TILE:WIDTH", EValue::UInt32, ESetAction::TileSize},
    {"JP2:COMPRESS:TILE:HEIGHT", EValue::UInt32, ESetAction::TileSize},
    {"JP2:COMPRESS:LEVELS", EValue::UInt32, ESetAction::Levels},
    {"JP2:COMPRESS:LAYERS", EValue::UInt32, ESetAction::Layers},
    {"JP2:DECOMPRESS:LAYERS", EValue::UInt32, ESetAction::Layers},
    {"JP2:GEODATA:USAGE", EValue::UInt32, ESetAction::GeodataUsage},
    {"JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER", EValue::Double, ESetAction::Reconstruction},
    {"JP2:GEODATA:PRECISION:EPSILON", EValue::Double, ESetAction::Epsilon},
    {"QRX:BLOCKING:TIME:MS", EValue::Int32, ESetAction::BlockingTime},
    {"QRX:REFRESH:TIME:MS", EValue::Int32, ESetAction::RefreshTime},
    {"ZOVO:HTTP:HEADERS", EValue::Text, ESetAction::HttpHeaders},
    {"VAV:BLOCKSIZE:X", EValue::Int32, ESetAction::IntEntry},
    {"VAV:BLOCKSIZE:Y", EValue::Int32, ESetAction::IntEntry},
    {"VAV:HUFFMANEDCODE:FLAG", EValue::Int32, ESetAction::IntEntry},
    {"VAV:READER:DITHER:ENABLE", EValue::Int32, ESetAction::Dither},
    {"JPC:COMPRESSMEM:LEVEL", EValue::UInt8, ESetAction::UCharEntry},
    {"JPC:DECOMPRESS:PRECINCT:THREADS", EValue::UInt16, ESetAction::UShortEntry},
    {"JPC:DECOMPRESS:TILE:THREADS", EValue::UInt16, ESetAction::UShortEntry},
    {"QRX:RESAMPLE:METHOD", EValue::Int32, ESetAction::Resampling},
};

struct CodeRow {
    int32_t nCode;
    const char* pName;
};

// Maps the numeric codes of the by-code overloads to names; numbers in the gaps have no name and
// are rejected. The NITF profile setup calls SetParameter with these codes, so renumbering a row
// changes what those profiles set.
constexpr CodeRow kCodes[] = {
    {0, "JP2:COMPRESS:PROFILE:BASELINE:0"},
    {1, "JP2:COMPRESS:PROFILE:BASELINE:1"},
    {2, "JP2:COMPRESS:PROFILE:BASELINE:2"},
    {3, "JP2:COMPRESS:PROFILE:NITF:BIIF:NPJE"},
    {4, "JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE"},
    {20, "JP2:COMPRESS:LEVELS"},
    {21, "JP2:COMPRESS:LAYERS"},
    {22, "JP2:COMPRESS:PRECINCT:WIDTH"},
    {23, "JP2:COMPRESS:PRECINCT:HEIGHT"},
    {24, "JP2:COMPRESS:TILE:WIDTH"},
    {25, "JP2:COMPRESS:TILE:HEIGHT"},
    {26, "JP2:COMPRESS:INCLUDE:SOP"},
    {27, "JP2:COMPRESS:INCLUDE:EPH"},
    {28, "JP2:COMPRESS:CODESTREAM:ONLY"},
    {29, "JP2:COMPRESS:MT:READ"},
    {30, "JP2:COMPRESS:PROGRESSION:LRCP"},
    {31, "JP2:COMPRESS:PROGRESSION:RLCP"},
    {32, "JP2:COMPRESS:PROGRESSION:RPCL"},
    {40, "JP2:GEODATA:USAGE"},
    {41, "JP2:GEODATA:PRECISION:EPSILON"},
    {100, "JP2:DECOMPRESS:LAYERS"},
    {101, "JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER"},
    {102, "JPC:DECOMPRESS:AUTOSCALE:UP"},
    {150, "VAV:BACKGROUND:COLOR"},
    {151, "QRX:RESAMPLE:METHOD"},
    {200, "QRX:BLOCKING:TIME:MS"},
    {201, "QRX:REFRESH:TIME:MS"},
};

bool NameIs(const char* pName, const char* pCandidate)
{
    // A null name never matches; both sides are widened so the comparison ignores case.
    return pName && CWideText(pName).EqualsNoCase(CWideText(pCandidate));
}

const SetterRow* FindSetter(const char* pName)
{
    // Linear scan returning the first matching row, whose own spelling is what the worker later
    // stores.
    for (const SetterRow& row : kSetters)
        if (NameIs(pName, row.pName))
            return &row;
    return nullptr;
}

bool IsPowerOfTwo(uint32_t n)
{
    // Zero is excluded explicitly because 0 & (0 - 1) is also 0.
    return n != 0 && (n & (n - 1)) == 0;
}

CError InvalidParameterType()
{
    (void)QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "Invalid Parameter type");
    // Records the message as the thread's error, then returns only the code with an empty location
    // and text.
    return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
}

CError CodeOnly(const CError& error)
{
    // Keeps only the error code. The variadic entry points pass their results through this, while
    // the CParameterValue overloads return the full error.
    return CError(error.GetCode(), "", CWideText());
}

template <class T>
T ReadValue(const void* pValue)
{
    // Copying the bytes instead of dereferencing a cast pointer means the caller's storage needs
    // no particular alignment, but it must hold at least sizeof(T) bytes.
    T value;
    std::memcpy(&value, pValue, sizeof(T));
    return value;
}

// The texts of the getters, copied for the caller.
void StoreText(void* pValue, const std::string& text)
{
    *static_cast<char**>(pValue) = QRXStrDup(text.c_str());
}

const char* ProgressionName(int32_t nProgression)
{
    static const char* const kNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    // Indices 0 to 4 map to names; anything else, including negatives, yields UNKNOWN.
    return nProgression >= 0 && nProgression < 5 ? kNames[nProgression] : "UNKNOWN";
}

}  // namespace

// ---- stored entries ------------------------------------------------------------------------------

CView::ParameterValuePairBase::ParameterValuePairBase(const char* pName) : m_pszName(QRXStrDup(pName)) {}

CView::ParameterValuePairBase::~ParameterValuePairBase()
{
    // Frees the copy made by QRXStrDup in the constructor with the matching allocator.
    QRXMemFree(m_pszName);
}

bool CView::ParameterValuePairBase::IsNamed(const char* pName) const
{
    // An entry whose stored name is null matches nothing.
    return m_pszName && NameIs(pName, m_pszName);
}

// ---- variadic and by-code entries ----------------------------------------------------------------

CError CView::SetParameterV(const char* pName, va_list args)
{
    CPublicLockHold hold(*this);
    const SetterRow* pRow = FindSetter(pName);
    // An unknown name falls into the None case without reading an argument, and the worker then
    // rejects it.
    const EValue eValue = pRow ? pRow->eValue : EValue::None;
    switch (eValue) {
    case EValue::None: return CodeOnly(SetParameterWorker(pName, nullptr));
    case EValue::Int32:
    case EValue::UInt8:
    case EValue::UInt16: {
        // Narrower types arrive promoted; the worker reads the low bytes it needs.
        const int nValue = va_arg(args, int);
        return CodeOnly(SetParameterWorker(pName, &nValue));
    }
    case EValue::UInt32: {
        const unsigned nValue = va_arg(args, unsigned);
        return CodeOnly(SetParameterWorker(pName, &nValue));
    }
    case EValue::Double: {
        const double dValue = va_arg(args, double);
        return CodeOnly(SetParameterWorker(pName, &dValue));
    }
    case EValue::Text: {
        const char* pText = va_arg(args, const char*);
        // The worker receives the address of the pointer, not the text, matching its
        // ReadValue<const char*>.
        return CodeOnly(SetParameterWorker(pName, &pText));
    }
    }
    return InvalidParameterType();
}

CError CView::GetParameterV(const char* pName, va_list args)
{
    CPublicLockHold hold(*this);
    // Exactly one pointer is taken from the list: the address the answer is written to.
    void* pValue = va_arg(args, void*);
    return CodeOnly(GetParameterWorker(pName, pValue));
}

CError CView::SetParameter(const char* pName, ...)
{
    va_list args;
    va_start(args, pName);
    CError result = SetParameterV(pName, args);
    va_end(args);
    return result;
}

CError CView::GetParameter(const char* pName, ...)
{
    va_list args;
    va_start(args, pName);
    CError result = GetParameterV(pName, args);
    va_end(args);
    return result;
}

CError CView::SetParameter(int32_t nCode, ...)
{
    // Unknown codes fail here, before the lock is taken and before any argument is read.
    const char* pName = QRXViewParameterName(nCode);
    if (pName == nullptr)
        return InvalidParameterType();
    va_list args;
    va_start(args, nCode);
    CError result = SetParameterV(pName, args);
    va_end(args);
    return result;
}

CError CView::GetParameter(int32_t nCode, ...)
{
    const char* pName = QRXViewParameterName(nCode);
    if (pName == nullptr)
        return InvalidParameterType();
    va_list args;
    va_start(args, nCode);
    CError result = GetParameterV(pName, args);
    va_end(args);
    return result;
}

CError CView::SetParameter(const char* pName, CParameterValue value)
{
    CPublicLockHold hold(*this);
    // value.Get() goes straight to the worker, which reads it as the row's type; errors keep their
    // location and message on this path.
    return SetParameterWorker(pName, value.Get());
}

CError CView::GetParameter(const char* pName, CParameterValue value)
{
    CPublicLockHold hold(*this);
    return GetParameterWorker(pName, value.Get());
}

// ---- setting -------------------------------------------------------------------------------------

CError CView::SetParameterWorker(const char* pName, const void* pValue)
{
    // The lookup is repeated so that the CParameterValue path, which skips SetParameterV, is
    // checked the same way.
    const SetterRow* pRow = FindSetter(pName);
    if (pRow == nullptr)
        return InvalidParameterType();
    // Name-only rows need no value; every other row refuses a null pointer before anything is
    // read.
    if (pRow->eValue != EValue::None && pValue == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::SetParameter", CWideText("The value is NULL"));
    // Stored entries use the table's spelling, so later lookups match however the caller cased the
    // name.
    const char* pCanonical = pRow->pName;
    try {
        // Every case except Dither appends, so setting the same name twice leaves two entries in
        // m_Parameters.
        auto append = [this](ParameterValuePairBase* pEntry) { m_Parameters.push_back(pEntry); };
        switch (pRow->eAction) {
        case ESetAction::NameOnly: append(new ParameterValuePair<char*>(pCanonical)); break;
        case ESetAction::Profile: {
            append(new ParameterValuePair<char*>(pCanonical));
            // EPJE selects RLCP (code 31) and NPJE selects LRCP (code 30). The calls that follow
            // use kCodes to set 5 levels, 19 layers, 1024 by 1024 tiles and 32768 by 32768
            // precincts, ignoring each result.
            const bool bEpje = NameIs(pCanonical, "JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE");
            (void)SetParameter(bEpje ? 31 : 30);
            (void)SetParameter(20, 5u);
            (void)SetParameter(21, 19u);
            (void)SetParameter(24, 1024u);
            (void)SetParameter(25, 1024u);
            (void)SetParameter(22, 32768u);
            (void)SetParameter(23, 32768u);
            break;
        }
        case ESetAction::BoolEntry:
            // Only exactly 1 counts as true; 2 or -1 store false.
            append(new ParameterValuePair<bool>(pCanonical, ReadValue<int32_t>(pValue) == 1));
            break;
        // Not stored as an entry; the getter reads m_bScaleUp back directly.
        case ESetAction::ScaleUp: m_bScaleUp = ReadValue<int32_t>(pValue) == 1; break;
        case ESetAction::PrecinctSize: {
            const uint32_t n = ReadValue<uint32_t>(pValue);
            // For example, 64 is kept, while 48 (not a power of two) and 65536 (too large) are
            // silently dropped.
            if (n >= 32 && n <= 32768 && IsPowerOfTwo(n))
                append(new ParameterValuePair<unsigned int>(pCanonical, n));
            break;
        }
        case ESetAction::TileSize: {
            const uint32_t n = ReadValue<uint32_t>(pValue);
            // Tiles have no upper bound: 16 is dropped, 1 << 20 is kept.
            if (n >= 32 && IsPowerOfTwo(n))
                append(new ParameterValuePair<unsigned int>(pCanonical, n));
            break;
        }
        case ESetAction::Levels: {
            const uint32_t n = ReadValue<uint32_t>(pValue);
            // 0 to 32 inclusive are kept; 33 is dropped.
            if (n <= 32)
                append(new ParameterValuePair<unsigned int>(pCanonical, n));
            break;
        }
        case ESetAction::Layers: {
            const uint32_t n = ReadValue<uint32_t>(pValue);
            if (n <= 65535) {
                append(new ParameterValuePair<unsigned int>(pCanonical, n));
                // Both the compress and decompress layer names reach an open JPEG 2000 reader
                // immediately, including the 19 layers set by a NITF profile.
                if (m_pReader && GetFileKind() == SDK::FILE_KIND_JP2)
                    m_pReader->SetReaderParameter(CReaderBase::kReaderLayers, n);
            }
            break;
        }
        case ESetAction::GeodataUsage: {
            const uint32_t n = ReadValue<uint32_t>(pValue);
            // Invalid usage words are ignored without error; valid ones change process-wide state,
            // not just this view.
            if (QRXIsValidGeodataUsage(n))
                QRXSetGeodataUsage(n);
            break;
        }
        case ESetAction::Reconstruction: {
            // The value is narrowed before the check, so 0.99999999 rounds to 1.0f and is then
            // rejected.
            const float f = static_cast<float>(ReadValue<double>(pValue));
            if (f >= 0.0f && f < 1.0f)
                append(new ParameterValuePair<float>(pCanonical, f));
            break;
        }
        case ESetAction::Epsilon: {
            // Process-wide like the usage word; negative values are ignored.
            const float f = static_cast<float>(ReadValue<double>(pValue));
            if (f >= 0.0f)
                QRX::JP2::SetGeodataPrecisionEpsilon(f);
            break;
        }
        case ESetAction::BlockingTime:
            // Negative inputs wrap, for example -1 becomes 4294967295; the getter casts back and
            // reports -1.
            m_nBlockingTime = static_cast<uint32_t>(ReadValue<int32_t>(pValue));
            // Mirrored so the opacity view keeps the same timing as this view.
            if (m_pOpacityView)
                m_pOpacityView->m_nBlockingTime = m_nBlockingTime;
            break;
        case ESetAction::RefreshTime:
            m_nRefreshInterval = static_cast<uint32_t>(ReadValue<int32_t>(pValue));
            if (m_pOpacityView)
                m_pOpacityView->m_nRefreshInterval = m_nRefreshInterval;
            break;
        // Replaces any earlier headers instead of adding to them.
        case ESetAction::HttpHeaders: m_HttpHeaders = CWideText(ReadValue<const char*>(pValue)); break;
        case ESetAction::IntEntry: append(new ParameterValuePair<int>(pCanonical, ReadValue<int32_t>(pValue))); break;
        case ESetAction::Dither: {
            const bool bDither = ReadValue<int32_t>(pValue) == 1;
            bool bReplaced = false;
            for (ParameterValuePairBase*& pEntry : m_Parameters) {
                if (pEntry->IsNamed(pCanonical)) {
                    // Allocated before the old entry is deleted, so a failed allocation leaves the
                    // existing entry in place.
                    ParameterValuePairBase* pNew = new ParameterValuePair<bool>(pCanonical, bDither);
                    delete pEntry;
                    pEntry = pNew;
                    bReplaced = true;
                    break;
                }
            }
            if (!bReplaced)
                append(new ParameterValuePair<bool>(pCanonical, bDither));
            // Only a VAV reader receives the flag; with any other reader the stored entry is the
            // only effect.
            if (m_pReader && m_pReader->GetFileKind() == SDK::FILE_KIND_VAV)
                m_pReader->SetReaderParameter(CReaderBase::kReaderDither, bDither ? 1 : 0);
            break;
        }
        case ESetAction::UCharEntry:
            // Reads a single byte from pValue, so a CParameterValue caller only needs to supply an
            // unsigned char.
            append(new ParameterValuePair<unsigned char>(pCanonical, ReadValue<uint8_t>(pValue)));
            break;
        case ESetAction::UShortEntry:
            append(new ParameterValuePair<unsigned short>(pCanonical, ReadValue<uint16_t>(pValue)));
            break;
        case ESetAction::Resampling: {
            const int32_t nMethod = ReadValue<int32_t>(pValue);
            // No range check is made; the method is mirrored into the opacity and strip views when
            // they exist.
            m_nResamplingMethod = nMethod;
            if (m_pOpacityView)
                m_pOpacityView->m_nResamplingMethod = nMethod;
            if (m_pStripView)
                m_pStripView->m_nResamplingMethod = nMethod;
            break;
        }
        }
    } catch (const std::bad_alloc&) {
        // Allocation failures from new or push_back end the set with an out-of-memory error; other
        // exceptions are not caught here.
        return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::SetParameter", CWideText());
    }
    return CError();
}

// ---- getting -------------------------------------------------------------------------------------

CError CView::GetParameterWorker(const char* pName, void* pValue)
{
    // Checked first, so every branch below may write through pValue.
    if (pValue == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::GetParameter", CWideText("The output is NULL"));
    SDK::CFileBase* pFile = GetFile();
    // Without a file this is FILE_KIND_NONE. Each VAV branch tests this kind, which also
    // guarantees pFile is non-null before it is dereferenced.
    const int32_t nFileKind = pFile ? pFile->GetFileKind() : SDK::FILE_KIND_NONE;
    // JPEG 2000 answers key on the view's kind from GetFileKind, while VAV answers key on the
    // file's kind.
    const int32_t nViewKind = GetFileKind();
    // JPEG 2000 answers come from the code stream's main header through the format's entry.
    SDK::SJP2HeaderValues jp2;
    bool bJP2 = false;
    if (nViewKind == SDK::FILE_KIND_JP2 && pFile) {
        const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
        // bJP2 stays false when the format has no header callback or the callback fails. Branches
        // below then either leave the output untouched or write 0 or false.
        bJP2 = entry.pfnGetJP2HeaderValues && entry.pfnGetJP2HeaderValues(*pFile, jp2);
    }
    const SDK::SFormatEntry& vav = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
    auto setInt = [pValue](int32_t n) { *static_cast<int32_t*>(pValue) = n; };
    auto setBool = [pValue](bool b) { *static_cast<bool*>(pValue) = b; };
    auto is = [pName](const char* pCandidate) { return NameIs(pName, pCandidate); };

    try {
        // This answers from the file's header, not from a stored entry, and leaves the output
        // unchanged when no coding style was read.
        if (is("JP2:DECOMPRESS:LAYERS")) {
            if (bJP2 && jp2.bHasCodingStyle)
                setInt(jp2.nLayers);
        } else if (is("JP2:TRANSFORMATION:TYPE")) {
            if (bJP2 && jp2.bHasCodingStyle)
                setInt(jp2.nTransformation);
        } else if (is("JP2:COMPLIANCE:PROFILE:TYPE")) {
            if (bJP2 && jp2.bHasSizeMarker)
                setInt(jp2.nProfile);
        } else if (is("JP2:GML:JP2:BOX:EXISTS")) {
            const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
            bool bExists = false;
            if (nViewKind == SDK::FILE_KIND_JP2 && pFile && entry.pfnHasGMLBox && entry.pfnHasGMLBox(*pFile, bExists))
                setBool(bExists);
        } else if (is("SDK:ZOVOSTREAM:VERSION")) {
            // A remote stream's protocol version, 0 for a local stream, -1 without one.
            CIOStream* pStream = pFile ? pFile->GetStream() : nullptr;
            SDK::PacketIOStream* pPacketStream = pFile ? pFile->GetPacketStream() : nullptr;
            setInt(pStream == nullptr ? -1 : (pPacketStream ? pPacketStream->GetProtocolVersion() : 0));
        } else if (is("VAV:STORED:OVERLAP:SIZE")) {
            int32_t nOverlap = -1;
            // Forced back to -1 when the callback fails, in case it wrote a partial value.
            if (!(nFileKind == SDK::FILE_KIND_VAV && vav.pfnGetStoredOverlap && vav.pfnGetStoredOverlap(*pFile, nOverlap)))
                nOverlap = -1;
            setInt(nOverlap);
        } else if (is("VAV:BLOCKSIZE:X") || is("VAV:BLOCKSIZE:Y")) {
            int32_t nBlockWidth = -1, nBlockHeight = -1;
            if (!(nFileKind == SDK::FILE_KIND_VAV && vav.pfnGetBlockSize &&
                  vav.pfnGetBlockSize(*pFile, nBlockWidth, nBlockHeight)))
                nBlockWidth = nBlockHeight = -1;
            // Both sizes are fetched once, and the requested axis is picked by a second name test.
            setInt(is("VAV:BLOCKSIZE:X") ? nBlockWidth : nBlockHeight);
        } else if (is("JPC:DECOMPRESS:AUTOSCALE:UP")) {
            setInt(m_bScaleUp ? 1 : 0);
        } else if (is("VAV:READER:DITHER:ENABLE")) {
            // The configured default applies unless an open VAV reader reports its own state;
            // entries stored by the setter are not consulted.
            int32_t nDither = detail::GetGlobalInfo()->Config().GetVavDitherDefault() ? 1 : 0;
            if (m_pReader && m_pReader->GetFileKind() == SDK::FILE_KIND_VAV)
                nDither = m_pReader->GetDither() ? 1 : 0;
            setInt(nDither);
        } else if (is("QRX:BLOCKING:TIME:MS")) {
            setInt(static_cast<int32_t>(m_nBlockingTime));
        } else if (is("QRX:REFRESH:TIME:MS")) {
            setInt(static_cast<int32_t>(m_nRefreshInterval));
        } else if (is("JPC:DECOMPRESS:TILENR:X")) {
            setInt(bJP2 ? jp2.nTilesX : 0);
        } else if (is("JPC:DECOMPRESS:TILENR:Y")) {
            setInt(bJP2 ? jp2.nTilesY : 0);
        } else if (is("JPC:DECOMPRESS:TILESIZE:X")) {
            setInt(bJP2 ? jp2.nTileWidth : 0);
        } else if (is("JPC:DECOMPRESS:TILESIZE:Y")) {
            setInt(bJP2 ? jp2.nTileHeight : 0);
        } else if (is("JPC:DECOMPRESS:PRECINCTSIZE:X") || is("JPC:DECOMPRESS:PRECINCTSIZE:Y")) {
            const bool bX = is("JPC:DECOMPRESS:PRECINCTSIZE:X");
            std::string text;
            if (bJP2 && jp2.bHasCodingStyle) {
                if (jp2.bPrecinctsSignalled) {
                    // Index 0 is skipped because it feeds the code-block answer below. Each byte
                    // holds the X exponent in its low nibble and the Y exponent in its high
                    // nibble, so 0x87 gives 128 for X and 256 for Y.
                    for (size_t i = 1; i < jp2.precinctSizes.size(); ++i) {
                        const uint32_t nExponent = bX ? (jp2.precinctSizes[i] & 0x0F) : (jp2.precinctSizes[i] >> 4);
                        if (!text.empty())
                            text += ',';
                        text += std::to_string(1u << nExponent);
                    }
                } else {
                    // Without signalled precincts, 32768 is listed once per level, so 3 levels
                    // give 32768,32768,32768. Without a JP2 header the answer is an empty string.
                    for (int32_t i = 0; i < jp2.nLevels; ++i)
                        text += i == 0 ? "32768" : ",32768";
                }
            }
            StoreText(pValue, text);
        } else if (is("JPC:DECOMPRESS:CODEBLOCK:X") || is("JPC:DECOMPRESS:CODEBLOCK:Y")) {
            const bool bX = is("JPC:DECOMPRESS:CODEBLOCK:X");
            int32_t nSize = 0;
            if (bJP2 && jp2.bHasCodingStyle) {
                // Default precinct exponent used when precincts are not signalled or none are
                // listed.
                uint32_t nPrecinct = 15;
                if (jp2.bPrecinctsSignalled && !jp2.precinctSizes.empty())
                    nPrecinct = bX ? (jp2.precinctSizes[0] & 0x0F) : (jp2.precinctSizes[0] >> 4);
                const uint32_t nBlock = bX ? jp2.nCodeBlockWidthExponent : jp2.nCodeBlockHeightExponent;
                // Takes the smaller of the two exponents, capped at 30 so the shift stays in
                // range. For example, block exponent 6 with precinct byte 0x55 gives 1 << 5 = 32.
                nSize = int32_t(1u << std::min<uint32_t>(std::min(nBlock, nPrecinct), 30));
            }
            setInt(nSize);
        } else if (is("JPC:DECOMPRESS:RESOLUTION:LEVELS")) {
            setInt(bJP2 ? jp2.nLevels : 0);
        } else if (is("JPC:DECOMPRESS:PROGRESSION:ORDER")) {
            if (bJP2 && jp2.bHasCodingStyle)
                StoreText(pValue, ProgressionName(jp2.nProgression));
        } else if (is("JP2:DECOMPRESS:SOP:EXISTS")) {
            // Mask 2 of the coding style flags SOP markers and mask 4 flags EPH; without a header
            // both report false.
            setBool(bJP2 && jp2.bHasCodingStyle && (jp2.nStyle & 2) != 0);
        } else if (is("JP2:DECOMPRESS:EPH:EXISTS")) {
            setBool(bJP2 && jp2.bHasCodingStyle && (jp2.nStyle & 4) != 0);
        } else if (is("JPC:DECOMPRESS:BITDEPTH")) {
            if (bJP2 && jp2.bHasSizeMarker) {
                std::string text;
                // Comma-separated depths in component order, for example 8,8,8.
                for (size_t i = 0; i < jp2.componentBitDepths.size(); ++i)
                    text += (i == 0 ? "" : ",") + std::to_string(jp2.componentBitDepths[i]);
                StoreText(pValue, text);
            }
        } else if (is("JPC:DECOMPRESS:SAMPLING:X")) {
            // Writes a single byte, so the output must point to an unsigned 8-bit value, unlike
            // the int32 answers.
            if (bJP2 && jp2.bHasSizeMarker)
                *static_cast<uint8_t*>(pValue) = jp2.nSamplingX;
        } else if (is("JPC:DECOMPRESS:SAMPLING:Y")) {
            if (bJP2 && jp2.bHasSizeMarker)
                *static_cast<uint8_t*>(pValue) = jp2.nSamplingY;
        } else if (is("JPC:DECOMPRESS:COMMENTS")) {
            if (bJP2 && !jp2.comments.empty()) {
                std::string text;
                // Comments are joined by newlines; with none, the output is left untouched.
                for (size_t i = 0; i < jp2.comments.size(); ++i)
                    text += (i == 0 ? "" : "\n") + jp2.comments[i];
                StoreText(pValue, text);
            }
        } else if (is("VAV:BACKGROUND:COLOR")) {
            const QRXFileInfo* pInfo = GetFileInfo();
            // Only version-3 VAV files are accepted; anything else fails with
            // QRX_ERROR_FILE_INVALID.
            if (nFileKind != SDK::FILE_KIND_VAV || pInfo == nullptr || pInfo->nFormatVersion != 3) {
                CError error;
                error.Set(QRX_ERROR_FILE_INVALID, "QRX::CView::GetParameter",
                          "Invalid file type for VAV:BACKGROUND:COLOR parameter");
                return error;
            }
            std::vector<double> values;
            // A missing or failing callback leaves values empty, and the formatted empty list is
            // still returned.
            if (vav.pfnGetBackgroundValues)
                (void)vav.pfnGetBackgroundValues(*pFile, values);
            StoreText(pValue, detail::FormatBackgroundValues(values, pInfo->eColourSpace));
        } else if (is("QRX:RESAMPLE:METHOD")) {
            setInt(m_nResamplingMethod);
        } else {
            CError error;
            error.Set(QRX_ERROR_INVALID_PARAMETER, "", "Invalid Parameter type");
            return error;
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::GetParameter", CWideText());
    }
    return CError();
}

}  // namespace QRX

const char* QRXViewParameterName(int32_t nCode)
{
    // Linear search over kCodes. An unknown code yields null, which both by-code overloads turn
    // into an invalid-parameter error.
    for (const QRX::CodeRow& row : QRX::kCodes)
        if (row.nCode == nCode)
            return row.pName;
    return nullptr;
}
