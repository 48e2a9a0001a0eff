#pragma once

// The seam between the views and the subsystems that come after them (the VAV reader, the JPEG 2000
// code, streaming, georeferencing). They depend on this library, never the other way round, so each
// fills its entries here; one assembly source outside the library makes the calls, before QRXsdkInit.
//
// The table is filled while the toolkit is stopped and only read while it runs: every Set/Add call
// made between the first QRXsdkInit and the last QRXsdkShutdown is refused (false) and changes
// nothing. Reads take no lock.
//
// An empty entry gives the "nothing there" answer that each field states.
//
// This header includes view/view.h for the reader maker's type; view/view.h must not include it.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "view/metadata_records.h"
#include "view/file_base.h"
#include "view/view.h"

namespace QRX {
struct UUID;
}
struct QRXFileStatistics;
struct QRXRPCData;
struct QRXEditInfo;
struct QRXFileInfo;

namespace QRX::SDK {

class CBox;

// The file kinds of the registry.
enum EFileKind : int32_t {
    FILE_KIND_NONE = 0,
    FILE_KIND_VAV = 1,
    FILE_KIND_JP2 = 2,
};

// Raw values of a JPEG 2000 code stream's main header, as the view's parameter getters need them.
// The view formats and checks them; the format only reports.
struct SJP2HeaderValues {
    bool bHasSizeMarker = false;        // SIZ read
    bool bHasCodingStyle = false;       // COD read
    int32_t nLayers = 0;                // quality layers of the default coding style
    int32_t nTransformation = 0;        // wavelet transformation of the default coding style
    int32_t nProfile = 0;               // capabilities (profile) of the size marker
    int32_t nTilesX = 0, nTilesY = 0;   // tiles across / down
    int32_t nTileWidth = 0, nTileHeight = 0;
    int32_t nLevels = 0;                // decomposition levels
    int32_t nProgression = 0;           // progression order code (0 LRCP .. 4 CPRL)
    uint8_t nStyle = 0;                 // coding style byte (bit 1 SOP, bit 2 EPH, bit 0 precincts given)
    bool bPrecinctsSignalled = false;
    std::vector<uint8_t> precinctSizes;  // one byte per resolution: PPx low 4 bits, PPy high 4 bits
    uint8_t nCodeBlockWidthExponent = 0;   // xcb (code-block width = 2^xcb)
    uint8_t nCodeBlockHeightExponent = 0;  // ycb
    std::vector<int32_t> componentBitDepths;
    uint8_t nSamplingX = 1, nSamplingY = 1;  // of the first component
    std::vector<std::string> comments;       // texts of the comment markers that have text
};

// One file kind's entry. Each field may be null.
struct SFormatEntry {
    // ---- File side (the factory) --------------------------------------------------------------
    // A new, unopened file object; null (or a std::bad_alloc) means 46. Without a maker an attempt of
    // this kind fails with 120 "The file type or version is not supported to allow the operation.".
    CFileBase* (*pfnMakeFile)() = nullptr;
    // The VAV caches' term of the factory's cache usage (kind 1 only); 0 without it.
    uint64_t (*pfnGetCacheUsage)() = nullptr;

    // ---- View side ----------------------------------------------------------------------------
    // A new reader for a view whose file is of this kind (owned by the view); null without it.
    CView::CReaderBase* (*pfnMakeReader)(CView& view) = nullptr;
    // A new compressor for a view writing a file of this kind, and a new region updater for a view
    // updating one (both owned by the view, not yet opened). Without them the view's open fails
    // with 120.
    CView::CWriterBase* (*pfnMakeWriter)(CView& view) = nullptr;
    CView::CWriterBase* (*pfnMakeUpdater)(CView& view) = nullptr;
    // A new opacity view (not yet opened), owned by the asking view; null without it.
    CView* (*pfnMakeOpacityView)() = nullptr;
    // Opens an opacity view on opacity data the file keeps apart from its bands (VAV's appended
    // opacity file). Answers false (and leaves `error` alone) when the file has none: the view then
    // opens its opacity view by name. Without it: false.
    bool (*pfnOpenAppendedOpacity)(CView& opacityView, CFileBase& file, bool bProgressive, CError& error) = nullptr;

    // ---- Streaming side -----------------------------------------------------------------------
    // The ZOVO streams sit below the formats and reach a streamed file's format only through these
    // (kind 1: the appended opacity file and the block cache of a VAV file).
    // Whether `file` is a file object of this format's own making (as pfnMakeFile makes them) rather
    // than another object of the same kind; only such a file takes a streamed opacity layer. Without
    // it: false.
    bool (*pfnIsOwnFile)(CFileBase& file) = nullptr;
    // Makes pOpacityFile (made by pfnMakeFile and opened over the dataset's opacity layer) the opacity
    // file of `file` (one that pfnIsOwnFile accepts), which owns it from here on and closes it with
    // itself; one it had before is closed and deleted.
    void (*pfnSetOpacityFile)(CFileBase& file, CFileBase* pOpacityFile) = nullptr;
    // Whether the file's block cache holds an entry for the block whose data are gone, so that a
    // version 2 stream asks for the block again. Without it: false.
    bool (*pfnHasDroppedBlock)(CFileBase& file, uint32_t nBlock) = nullptr;

    // ---- Format answers (raw values; the view formats and checks) -----------------------------
    // The block height of the file's header; without it the view takes 64.
    int32_t (*pfnGetBlockHeight)(CFileBase& file) = nullptr;
    // False (values untouched) when the file has no code stream header to report.
    bool (*pfnGetJP2HeaderValues)(CFileBase& file, SJP2HeaderValues& values) = nullptr;
    // VAV block width and height; false (the getters give -1) without them.
    bool (*pfnGetBlockSize)(CFileBase& file, int32_t& nWidth, int32_t& nHeight) = nullptr;
    // VAV stored overlap size; false (the getter gives -1) without it.
    bool (*pfnGetStoredOverlap)(CFileBase& file, int32_t& nOverlap) = nullptr;
    // Background values per band; false (nothing reported) without them.
    bool (*pfnGetBackgroundValues)(CFileBase& file, std::vector<double>& values) = nullptr;
    // Whether the file holds a GML box; false (output unchanged) when the format cannot say.
    bool (*pfnHasGMLBox)(CFileBase& file, bool& bExists) = nullptr;
    // The next UUID box with the identifier after `pAfter` (null: from the first); null when none.
    CBox* (*pfnFindUUIDBox)(CFileBase& file, const UUID& id, CBox* pAfter) = nullptr;
    // The next XML box after `pAfter`; null when none.
    CBox* (*pfnFindXMLBox)(CFileBase& file, CBox* pAfter) = nullptr;

    // ---- Metadata: what the view's metadata accessors ask of the open file ---------------------
    // Without an entry the getters answer 0 with nothing and the editors 120.
    // GeoTIFF keys (key, type, count triples in a new array) and tags of the file itself.
    QRXError (*pfnGetGeotiffKeyList)(CFileBase& file, uint32_t** ppList, uint32_t& nCount) = nullptr;
    QRXError (*pfnGetGeotiffKey)(CFileBase& file, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount) = nullptr;
    QRXError (*pfnGetGeotiffTag)(CFileBase& file, uint32_t nTag, uint32_t& nCount, double** ppValues) = nullptr;
    QRXError (*pfnSetGeotiffKey)(CFileBase& file, uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue,
                                 const void* pValues) = nullptr;
    QRXError (*pfnSetGeotiffTag)(CFileBase& file, uint32_t nTag, uint32_t nCount, const double* pValues) = nullptr;
    // Writes the boxes the setters changed back into the file, without ever losing it.
    CError (*pfnWriteEditedBoxes)(CFileBase& file) = nullptr;
    // New copies (the caller frees them) or null; and the validating setters.
    CError (*pfnGetStatistics)(CFileBase& file, QRXFileStatistics** ppStatistics) = nullptr;
    CError (*pfnSetStatistics)(CFileBase& file, const QRXFileStatistics* pStatistics) = nullptr;
    CError (*pfnSetFileMetaData)(CFileBase& file, const QRXFileMetaData* pMetaData) = nullptr;
    CError (*pfnGetRPCData)(CFileBase& file, QRXRPCData** ppRpc) = nullptr;
    CError (*pfnSetRPCData)(CFileBase& file, const QRXRPCData* pRpc) = nullptr;
    // The next box of the type after `pAfter` (null: the first) in the file's box tree; null when none.
    CBox* (*pfnFindBox)(CFileBase& file, uint32_t nType, CBox* pAfter) = nullptr;
    // The registration of an open file without GeoTIFF boxes, written into the file without ever
    // losing it: the header's registration block (kind 1) or the georeferencing boxes (kind 2).
    CError (*pfnWriteRegistrationFields)(CFileBase& file, const QRXEditInfo& info) = nullptr;
    CError (*pfnRewriteGeoreferenceBoxes)(CFileBase& file, const QRXEditInfo& info) = nullptr;

    // ---- Editing by name (the file need not be open) ------------------------------------------
    // The format version of the named file; 120 when it is not of this kind.
    CError (*pfnGetFileVersion)(const CWideText& name, uint32_t& nVersion) = nullptr;
    // A new record with the named file's registration (QRXmetaFreeEditInfo).
    CError (*pfnReadEditInfo)(const CWideText& name, QRXEditInfo** ppInfo) = nullptr;
    // Writes the record's registration into the named file of that version.
    CError (*pfnEditWriteInfo)(const CWideText& name, const QRXEditInfo& info, uint32_t nVersion,
                               QRXEditProgressCallback pfnProgress, QRXEditCancelCallback pfnCancel,
                               void* pValue) = nullptr;
};

// The view's own GeoTIFF key store, for files whose format keeps no GeoTIFF keys (VAV versions 1 and
// 2, JPEG 2000): an opaque object made, used and freed only through these services. Without them
// those files answer 120.
struct SGeotiffStoreServices {
    void* (*pfnMake)() = nullptr;  // null when memory runs out
    void (*pfnFree)(void* pStore) = nullptr;
    // Keys from the registration of a file's information, and back (registration, datum, projection).
    QRXError (*pfnSetFileInfo)(void* pStore, const QRXFileInfo& info) = nullptr;
    QRXError (*pfnGetFileInfo)(void* pStore, QRXFileInfo& info) = nullptr;
    QRXError (*pfnGetKeyList)(void* pStore, uint32_t** ppList, uint32_t& nCount) = nullptr;
    QRXError (*pfnGetKey)(void* pStore, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount) = nullptr;
    QRXError (*pfnGetTag)(void* pStore, uint32_t nTag, uint32_t& nCount, double** ppValues) = nullptr;
    QRXError (*pfnSetKey)(void* pStore, uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue,
                          const void* pValues) = nullptr;
    QRXError (*pfnSetTag)(void* pStore, uint32_t nTag, uint32_t nCount, const double* pValues) = nullptr;
};

// The services of the projection data (GDT) that the flat interface forwards to. Each may be null:
// then a set is ignored, a get gives an empty text, the EPSG conversions answer 68.
struct SGDTServices {
    // Sets the data directory (trailing '\' and '/' already removed).
    void (*pfnSetDataDirectory)(const char* pszDirectory) = nullptr;
    // Makes sure the EPSG tables exist and returns a new copy (QRXMemAlloc) of the data directory.
    char* (*pfnGetDataDirectory)() = nullptr;
    // Asks the EPSG tables to locate the data directory.
    void (*pfnDetectDataDirectory)() = nullptr;
    // Projection and datum names to an EPSG code: 0 and the code, or 68.
    QRXError (*pfnProjDatumToEpsg)(const char* pszProjection, const char* pszDatum, int32_t* pnEpsg) = nullptr;
    // EPSG code to new projection and datum texts (the caller's previous texts freed): 0, or 68 with
    // both untouched. bEpsgFallback: a code without names gives "EPSG:<code>" texts.
    QRXError (*pfnEpsgToProjDatum)(int32_t nEpsg, char** ppszProjection, char** ppszDatum, bool bEpsgFallback) = nullptr;
    // Adds the custom EPSG mappings of a text; false for a null text or when they cannot be added.
    bool (*pfnAddCustomMappings)(const char* pszMappings) = nullptr;
};

// Start-up and shutdown steps that belong to later subsystems. The numbers are those of the fixed
// orders of QRXsdkInit (9 to 16) and QRXsdkShutdown (3 to 10, 12 and 14); several hooks at one step
// run in the order they were added.
enum class EStartupStep : int32_t {
    NetClientInit = 9,            // the ZOVO version 2 client layer
    DiskCacheCreate = 10,         // the on-disk cache manager
    NoiseTable = 11,              // the VAV noise table
    ComponentPool = 12,           // the JPEG 2000 component pool
    StreamAndJP2Hooks = 13,       // the ZOVO version 3 client and JP2 file class hooks
    TileAndResolutionPools = 14,  // the tile-row read pool, then the resolution read pool
    SubBandHook = 15,
    BlockBufferPools = 16,        // the tier-1 code-block buffer pools
};

enum class EShutdownStep : int32_t {
    DiskCacheDelete = 3,
    NoiseTableFree = 4,
    ComponentPoolDelete = 5,
    StreamClientShutdown = 6,     // the ZOVO version 3 client's shared threads
    JP2Hook = 7,
    TileAndResolutionPools = 8,
    SubBandHook = 9,
    BlockBufferPools = 10,
    NetClientShutdown = 12,       // the ZOVO version 2 client layer
    EPSGRelease = 14,
};

class CFormatRegistry {
public:
    using Hook = void (*)();
    // A new remote stream over the dataset for the file (owned by the caller, not yet opened), for
    // protocol version 3 or 2 as the flag says; null when it cannot be made. The streaming layer picks
    // the flavour by the file's kind. headers is the extra HTTP header text of the view.
    using RemoteStreamMaker = PacketIOStream* (*)(CFileBase& file, const CWideText& url, const CWideText& headers,
                                                  bool bVersion3);
    // At most this many hooks per step.
    static constexpr int32_t kMaxHooksPerStep = 4;

    // Replaces the entry of kind 1 or 2; false for another kind or while the toolkit runs.
    static bool SetEntry(int32_t nKind, const SFormatEntry& entry);
    // The entry of a kind; an empty entry for kinds without one (never null).
    static const SFormatEntry& GetEntry(int32_t nKind);

    static bool SetGDTServices(const SGDTServices& services);
    static bool SetGeotiffStoreServices(const SGeotiffStoreServices& services);
    static const SGeotiffStoreServices& GetGeotiffStoreServices();

    // One maker for both file kinds; without it every remote name fails to open. Null clears it.
    static bool SetRemoteStreamMaker(RemoteStreamMaker pfnMaker);
    static RemoteStreamMaker GetRemoteStreamMaker();
    static const SGDTServices& GetGDTServices();

    // False while the toolkit runs, for a null hook, or when the step is full.
    static bool AddStartupHook(EStartupStep eStep, Hook pfnHook);
    static bool AddShutdownHook(EShutdownStep eStep, Hook pfnHook);
    // Run the hooks of one step, in the order added (the library lifecycle calls these).
    static void RunStartupStep(EStartupStep eStep);
    static void RunShutdownStep(EShutdownStep eStep);

    // Empties the whole table; false while the toolkit runs (tests).
    static bool Clear();

    // Marks the toolkit running or stopped (the library lifecycle calls this).
    static void SetRunning(bool bRunning);
    static bool IsRunning();
};

}  // namespace QRX::SDK
