#pragma once

// The view: one client of one open file of the file factory, through which every caller reads an
// image. It opens a name (or a caller's stream) through the factory, gets the reader that matches the
// file's kind, validates and sets a window and output size, and serves lines in any cell type or in
// packed 8-bit colour layouts, with per-band value transforms.
//
// Locking: open, close, the line reads, the parameter entries, GetFileKind and the "Locked" entries
// take the view's recursive public lock. Plain accessors, validation, Cancel and WaitForBlocks expect
// the caller to hold it. The waits of close, cancel and WaitForBlocks release it around each sleep.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/cell_type.h"
#include "runtime/error.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "runtime/wide_text.h"
#include "scaling/min_max_transform.h"
#include "view/file_base.h"
#include "view/file_info.h"

struct QRXFileMetaData;
struct QRXFileStatistics;
struct QRXRPCData;

// The window of a view: all zero until a view is set. Right and bottom are inclusive.
struct QRXViewWindowInfo {
    uint64_t nReserved;             // never set by the view
    uint32_t nBands;                // bands of the current view
    uint32_t* pBandList;            // band indices in output order; owned by the record
    uint32_t nTLX;                 // dataset window, in cells
    uint32_t nTLY;
    uint32_t nBRX;
    uint32_t nBRY;
    uint32_t nWidth;                // output size, in cells
    uint32_t nHeight;
    uint32_t nBlocksInView;         // blocks the current view needs
    uint32_t nBlocksAvailable;      // of those, blocks already in memory
    uint32_t nBlocksAvailableAtSetView;
    double fWorldTLX;                   // world window of the view
    double fWorldTLY;
    double fWorldBRX;
    double fWorldBRY;
};

namespace QRX {

struct UUID;
class CIOStream;
class TimeCounters;
struct CompressionStatus;

namespace SDK {
class CBox;
class CNode2D;
}  // namespace SDK

class CView : public SDK::CFileClient {
public:
    // The reader base (view/view_reader.h) and the stored parameters (view/view_parameters.h).
    class CReaderBase;
    class CWriterBase;
    class ParameterValuePairBase;
    template <class T>
    class ParameterValuePair;

    // The application's refresh callback of a progressive view; its result is RefreshUpdate's.
    using RefreshCallback = int32_t (*)(CView* pView);

    // The application's compression callbacks (any may be null): the pulled lines of Write (one
    // IEEE4 line per band; 1 is success), the cancel test, and a report after each line handed on.
    struct CompressionClient {
        int32_t (*pfnReadLine)(CompressionClient* pClient, uint32_t nLine, float** ppLines) = nullptr;
        bool (*pfnCancel)(CompressionClient* pClient) = nullptr;
        void (*pfnProgress)(CompressionClient* pClient, uint32_t nLine) = nullptr;
        void* pUserData = nullptr;
    };

    // Read status of every line read.
    static constexpr int32_t kReadOk = 0;
    static constexpr int32_t kReadFailed = 1;     // failed, past the last line, or no view set
    static constexpr int32_t kReadCancelled = 2;  // the view is being cancelled or closed
    // The request type of the packed colour reads: 8-bit cells that show each band as a picture
    // does, its own precision stretched over the byte range (a 1-bit band as 0 and 255). Readers take
    // it as CELL_UINT8 otherwise; a typed read in the file's cell type keeps the stored values.
    static constexpr SDK::CellType kDisplayRequest = static_cast<SDK::CellType>(11);

    // The per-band transforms that the readers apply when they convert a band line. The transformer
    // is itself the lock that guards its lists: applies hold it shared, changes exclusively.
    class CTransformer : public CMultiLock {
    public:
        using TransformList = std::vector<API::ITransform*>;

        CTransformer() = default;
        // A non-owning copy: the same transform pointers, the user flag; a lock of its own.
        CTransformer(const CTransformer& other);
        CTransformer& operator=(const CTransformer&) = delete;
        ~CTransformer() override;

        // Clears the lists and sizes both vectors to the view's band count; each default entry is the
        // open file's default transform of that band (none beyond the file's count). 47 "File is
        // NULL.  Is the view open?" without an open file.
        CError Reset(CView& view);
        // Empties every band list (deleting the transforms when this transformer owns them and
        // configuration code 42 is set) and clears the user flag.
        void Clear();
        CError Set(int32_t nBand, API::ITransform* pTransform);
        CError Add(int32_t nBand, API::ITransform* pTransform);
        // Replaces the band's list by the non-null entries of `list`, in order.
        CError SetList(int32_t nBand, const TransformList& list);
        // Lends out band nBand's list (a TransformList*) under the transformer's writer mutex.
        CError GetList(int32_t nBand, SDK::CLockedPtr& holder);
        // One band line through the band's transforms (or its default one) under the shared lock.
        // 47 when the band has no transform to apply.
        CError Apply(int32_t nBand, SDK::CellType eSourceRangeType, int32_t nSourceStep,
                     const SDK::CBuffer2D& source, SDK::CellType eDestinationType, int32_t nDestinationStep,
                     SDK::CBuffer2D& destination);
        // Shares another transformer's lists and defaults (this one then deletes none of them) and
        // its user flag. The view's copies and its strip view use it.
        void CopyFrom(const CTransformer& other);

        bool HasUserTransforms() const { return m_bUserTransforms; }
        bool OwnsTransforms() const { return m_bOwnsTransforms; }
        size_t GetBandListCount();
        // The number of entries in band nBand's list; 0 outside the lists.
        size_t GetTransformCount(int32_t nBand);
        // The default transform of a band; null when there is none.
        API::ITransform* GetDefaultTransform(int32_t nBand);

    private:
        // With the exclusive lock held.
        void EmptyList(TransformList& list);
        bool IsBandIndexValid(int32_t nBand) const;

        std::vector<TransformList> m_BandTransforms;
        std::vector<API::ITransform*> m_DefaultTransforms;  // the file's; never deleted here
        bool m_bUserTransforms = false;
        bool m_bOwnsTransforms = true;
    };

    CView();
    // Builds a fresh view and assigns `other` to it.
    CView(const CView& other);
    ~CView() override;

    // ---- slots 1 to 3: file-client operations ----
    // A block became available: queued for the reader and the worker scheduled (open views with a
    // reader only).
    bool ReceivedBlock(uint32_t nBlock) override;
    // The worker job's body: drains the block queue, refreshes progressive views, applies the newest
    // pending set view.
    void RunRefresh() override;

    // ---- slot 4 ----
    // Opens the other view's file and sets its view when it has one; always copies the transforms,
    // scale-up flag, resampling method, blocking time and refresh interval. Open failures are not
    // reported.
    virtual CView& operator=(const CView& other);

    // ---- slots 5 to 9: open and close ----
    // Over a caller's stream, which the caller keeps; read or write as the stream says.
    virtual CError OpenStream(CIOStream* pStream, bool bProgressive, int32_t nFileKind);
    virtual CError Open(const CWideText& name, bool bProgressive, bool bWrite);
    virtual CError Open(const char* pName, bool bProgressive, bool bWrite);       // UTF-8, null is empty
    virtual CError Open(const char16_t* pName, bool bProgressive, bool bWrite);   // null is empty
    // Never fails. With bFreeCache the factory may unload the file once this was its last client.
    virtual CError Close(bool bFreeCache);

    // ---- slots 10 to 12: set view (right and bottom inclusive) ----
    virtual CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                           uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight);
    virtual CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nWidth, uint32_t nHeight,
                           double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY);
    // The world window counts when all four values are non-zero.
    virtual CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                           uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX,
                           double dWorldTLY, double dWorldBRX, double dWorldBRY);

    // ---- slots 13 to 16: transforms ----
    virtual CError SetTransform(int32_t nBand, API::ITransform* pTransform);
    virtual CError SetTransformList(int32_t nBand, const CTransformer::TransformList& list);
    virtual CError GetTransformList(int32_t nBand, SDK::CLockedPtr& holder);
    virtual CError ClearTransforms();
    // Proposes one transform per listed band, the opacity band left out, that stretches the band's values
    // over the output range, keeping dPercent % of the cells between its ends (all of them unless
    // 0 < dPercent < 100): from the file's statistics when they hold histograms, else from a histogram
    // of the whole image read at nSize cells on its longer side (view/scale_calculator_view.cpp). The
    // caller owns the new transforms; earlier entries of the vector are dropped, not deleted.
    virtual CError CalculateMinMaxTransforms(uint16_t nBands, const uint32_t* pBandList,
                                             std::vector<API::CMinMaxTransform*>& transforms, double dPercent,
                                             int32_t nSize);

    // ---- slot 18 ----
    // Widens band nBand's running range on a 16-bit scale.
    virtual CError UpdateBandRange(uint32_t nBand, SDK::CellType eType, int64_t nLow, int64_t nHigh);

    // ---- slots 19 to 36: line reads; each returns a read status ----
    // A request type of 10 means "the cell type".
    virtual int32_t ReadLineBilLocked(SDK::CellType eCellType, uint16_t nBands, void** ppLines,
                                      const uint32_t* pSteps, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(double** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(float** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(int64_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(int32_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(int16_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(int8_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(uint64_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(uint32_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(uint16_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineBil(uint8_t** ppLines, SDK::CellType eRequestType);
    virtual int32_t ReadLineRgb(uint8_t* pLine);
    virtual int32_t ReadLineBgr(uint8_t* pLine);
    virtual int32_t ReadLineRgba(uint8_t* pLine);
    virtual int32_t ReadLineBgra(uint8_t* pLine);
    virtual int32_t ReadLineArgb(uint8_t* pLine);
    virtual int32_t ReadLineAbgr(uint8_t* pLine);
    // One line into one buffer per band (lock held by the caller).
    virtual int32_t ReadLineBuffers(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType);

    // ---- slot 37: compression, push mode ----
    // One line of every band for the output opened with OpenOutputFile. 66 without a writer.
    virtual CError WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps);

    // ---- slots 38 to 40 ----
    // The refresh handler of derived views, called when no callback is set.
    virtual void RefreshHandler() {}
    // The callback's result (an exception from it is logged and gives 1), else 0.
    virtual int32_t RefreshUpdate();
    // Asks the reader for visible data and waits for the worker and client jobs (lock held).
    virtual bool Cancel();

    // ---- slots 41 to 45, 48: in-place update and pull-mode compression ----
    virtual CError OpenForUpdate(const CWideText& name);
    // Runs one update of the region; 120 on a view opened for compression.
    virtual CError SetUpdateRegion(const SDK::CRect2D& region);
    // Pulls every line from the compression client and compresses it.
    virtual CError Write();
    // One line from the compression client; 53 when its callback does not answer 1.
    virtual CError ReadInputLine(uint32_t nLine, float** ppLines);
    virtual SDK::CellType GetInputCellType() { return SDK::CELL_IEEE4; }
    virtual bool IsCompressionCancelled();

    // ---- slots 53 to 59 ----
    // Three entries, or four when the file has an opacity band (the last is its index). The array form
    // writes at most 4 entries and the count.
    virtual CError GetDefaultRGBABandList(uint32_t* pCount, uint32_t* pBandList);
    virtual CError GetDefaultRGBABandList(std::vector<uint32_t>& bandList);
    // The first three entries of the RGBA list; the output is untouched on failure.
    CError GetDefaultRGBBandList(std::vector<uint32_t>& bandList);
    // The window record while a file is open, else null.
    virtual QRXViewWindowInfo* GetViewWindowInfo();
    // The open file's record, else null.
    virtual QRXFileInfo* GetFileInfo();
    virtual CError ApplyFileInfoLocked(const QRXFileInfo& info);
    // The next matching box after pAfter (null: from the first); null when the format has none.
    virtual SDK::CBox* FindUUIDBox(const UUID& id, SDK::CBox* pAfter);
    virtual SDK::CBox* FindXMLBox(SDK::CBox* pAfter);

    // ---- slots 62 to 65: the process-wide statistics channels ----
    // Channels outside a slot's set leave the output untouched.
    virtual void GetStatisticUnsigned(int32_t nChannel, uint64_t& nValue);
    virtual void GetStatisticSigned(int32_t nChannel, int64_t& nValue);
    virtual void ResetStatistic(int32_t nChannel);
    virtual void ResetStatistics();

    // ---- slots 66 to 69, 84, 85: view parameters (view/view_parameters.h has the names) ----
    // The address of a value for the by-name forms (84, 85), made from any object pointer but a text:
    // a literal 0 and a text are no such address, so SetParameter(name, 0) and
    // SetParameter(name, "text") reach the variadic form, as they mean to.
    class CParameterValue {
    public:
        template <class T>
            requires(!std::is_same_v<std::remove_cv_t<T>, char>)
        CParameterValue(T* pValue) : m_pValue(pValue)
        {
        }
        void* Get() const { return const_cast<void*>(m_pValue); }

    private:
        const void* m_pValue;
    };

    // The variadic forms read one argument of the name's type as promoted (int for i32, u8 and u16,
    // unsigned for u32, double for f64, const char* for texts, nothing for name-only names); a getter
    // reads one pointer. They return only the code of the inner result. Every form takes the public
    // lock (it is recursive, so callers that hold it may call any of them).
    virtual CError SetParameter(const char* pName, ...);
    virtual CError SetParameter(int32_t nCode, ...);
    virtual CError GetParameter(const char* pName, ...);
    virtual CError GetParameter(int32_t nCode, ...);
    virtual CError SetParameter(const char* pName, CParameterValue value);
    virtual CError GetParameter(const char* pName, CParameterValue value);
    // The va_list forms of the variadic entries, for the flat interface.
    CError SetParameterV(const char* pName, va_list args);
    CError GetParameterV(const char* pName, va_list args);

    // ---- slots 70 to 73 ----
    // The reader's kind (1 VAV, 2 JPEG 2000), else 0.
    virtual int32_t GetFileKind();
    virtual CError SetViewInternal(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                   uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                   double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY,
                                   bool bAlreadyQueued);
    virtual CError SetViewAsync(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY);
    virtual CError ValidateViewParams(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                      uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight,
                                      double dWorldTLX, double dWorldTLY, double dWorldBRX,
                                      double dWorldBRY);

    // ---- slots 74 to 80: the unlocked line workers ----
    virtual int32_t ReadLineRgbUnlocked(uint8_t* pLine);
    virtual int32_t ReadLineBgrUnlocked(uint8_t* pLine);
    virtual int32_t ReadLineRgbaUnlocked(uint8_t* pLine);
    virtual int32_t ReadLineBgraUnlocked(uint8_t* pLine);
    virtual int32_t ReadLineArgbUnlocked(uint8_t* pLine);
    virtual int32_t ReadLineAbgrUnlocked(uint8_t* pLine);
    // The one worker all line reads end in; pSteps may be null (contiguous cells).
    virtual int32_t ReadLineTyped(SDK::CellType eCellType, uint16_t nBands, void** ppLines,
                                  SDK::CellType eRequestType, const uint32_t* pSteps);

    // ---- slots 81, 83, 86 to 95 ----
    virtual CError OpenInputFile(const CWideText& name, CIOStream* pStream, bool bProgressive);
    // Opens the view for reading over a file object that another file owns and the factory does not
    // list (a VAV file's appended opacity file); the rest of the open is OpenInputFile's.
    CError OpenOverFileObject(SDK::CFileBase& file, bool bProgressive);
    // Opens the output for compression (after ApplyFileInfo): a VAV writer for names ending in ".vav"
    // or kind 1, else the JPEG 2000 writer; an empty name takes the stream's.
    virtual CError OpenOutputFile(const CWideText& name, CIOStream* pStream, bool bProgressive, int32_t nFileKind);
    // Applies a file description to the view's members.
    virtual CError ApplyFileInfo(const QRXFileInfo& info);
    virtual void SetCurrentLine(uint32_t nLine);
    // The reader's line counter; a counter of the view's own while there is no reader.
    virtual uint32_t* CurrentLine();
    // For remote views before their first line: waits (lock held) until the blocks are there, the
    // blocking time has passed or the view is cancelled.
    virtual void WaitForBlocks();
    virtual bool RefreshFileDescription();
    virtual void RefreshViewCopy();
    virtual void DeleteOwnedNodes();
    virtual void RefreshBlockCounts();
    virtual bool IsConnected();
    virtual bool ServiceStream();
    virtual bool IsPollingConnection();

    // ---- other operations ----
    // Null removes it. Whether a view is progressive is decided by the open, not by the callback.
    CError SetRefreshCallback(RefreshCallback pCallback);
    RefreshCallback GetRefreshCallback() const { return m_pRefreshCallback; }
    CIOStream* GetStream();
    void SetClientValue(uint64_t nValue) { m_nClientValue = nValue; }
    uint64_t GetClientValue() const { return m_nClientValue; }
    // "image/x-vav" or "image/jp2" as a QRXStrDup copy; null for other kinds.
    char* GetMimeType();
    static char* GetMimeType(int32_t nFileKind);
    // 42 with zero outputs when no file is open.
    CError ConvertDatasetToWorld(int32_t nX, int32_t nY, double& dWorldX, double& dWorldY);
    CError ConvertWorldToDataset(double dWorldX, double dWorldY, int32_t& nX, int32_t& nY);
    // Hands the parameter list to the reader.
    void ApplyParameters();
    // The strip view for the strip holding line nLine (created on first use).
    CError OpenTiledSubView(const QRXViewWindowInfo& window, uint32_t nLine);
    // The opacity view over the window (created on first use).
    CError OpenOpacityView(const QRXViewWindowInfo& window);
    // The factory's immediate purge.
    static CError PurgeCaches();

    // ---- compression seams: derived views override them ----
    // 1: lines are pushed or pulled; 0: the writer asks for rectangles through WriteReadTile.
    virtual int32_t IsLineInput() { return 1; }
    virtual bool WriteReadTile(const SDK::CRect2D& /*region*/, std::vector<SDK::CBuffer2D>& /*buffers*/,
                               bool& /*bEmpty*/)
    {
        return false;
    }
    // Whether to go on after a compression error; the base discards it.
    virtual bool CompressionErrorHook(CError /*error*/, const CWideText& /*message*/) { return true; }
    virtual void CompressionStatusHook(float /*fPercent*/, const CWideText& /*text*/, const CompressionStatus* /*pStatus*/)
    {
    }
    // One background value per band; false leaves them.
    virtual bool GetBackgroundValues(std::vector<float>& /*values*/) { return false; }

    // ---- compression state ----
    // Band checks, then the output's header (once per output).
    CError WriteOutputHeader();
    // 0 when the open file's kind and version can carry the feature, else 47 with the thread's text.
    CError CheckFeatureSupported(const char* pszFeature);
    CError SetCompressionClient(CompressionClient* pClient);
    CompressionClient* GetCompressionClient() const { return m_pCompressionClient; }
    CWriterBase* GetWriter() const { return m_pWriter; }
    // The writer's line counter; null without a writer.
    uint32_t* GetCurrentWriteLine();
    // The output's counters, or a process-wide record when the view has none.
    TimeCounters* GetTimeCounters();
    // The copy of the last update region; null before one.
    const SDK::CRect2D* GetUpdateRegion() const { return m_pUpdateRegion; }
    CError GetCompressionError();
    void SetCompressionError(const CError& error);
    int64_t GetCompressionStartTime() const { return m_nCompressionStart; }
    int64_t GetCompressionEndTime() const { return m_nCompressionEnd; }
    bool IsOpacityUpdate() const { return m_bUpdateOpacity; }
    // Boxes added for writing; the VAV writer moves them into its output.
    std::vector<SDK::CBox*>& GetExtraBoxes() { return m_ExtraBoxes; }

    // ---- Metadata of the open file (view_metadata.cpp) ----
    // Each first asks CheckFeatureSupported with "Geotiff key", "File statistics" or "RPC Data".
    // GeoTIFF keys and tags of a file that holds them (VAV version 3). For files without GeoTIFF
    // boxes (VAV versions 1 and 2, JPEG 2000) the keys live in the view's own store, filled from the
    // file's registration on the first read, until CommitGeotiffKeys writes them as the file's
    // registration. Without a file the setters fill the store and the getters read it when it exists.
    CError GetGeotiffKeys(uint32_t** ppList, uint32_t& nCount);
    CError GetGeotiffKey(uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount);
    CError GetGeotiffTag(uint32_t nTag, uint32_t& nCount, double** ppValues);
    CError SetGeotiffKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues);
    CError SetGeotiffTag(uint32_t nTag, uint32_t nCount, const double* pValues);
    // Writes every edited box (GeoTIFF, metadata, statistics, coefficients) into the file in place;
    // a failure or a kill leaves the file as it was.
    CError CommitGeotiffKeys();
    // New copies (null when the file has none, or when the feature check fails: 0 then, the reason in
    // the thread's error text).
    CError GetStatistics(QRXFileStatistics** ppStatistics);
    CError GetRPCData(QRXRPCData** ppRpc);
    // Validated and kept by the file, marked for writing; a null record gives 47.
    CError SetStatistics(const QRXFileStatistics* pStatistics);
    CError SetFileMetaData(const QRXFileMetaData* pMetaData);
    CError SetRPCData(const QRXRPCData* pRpc);
    // The next box of the type after pAfter (null: the first) in the open file's box tree, or null.
    SDK::CBox* FindBox(uint32_t nType, SDK::CBox* pAfter);
    // Appends a box for the output (not owned); the writer moves it into its file. Always code 0.
    virtual CError AddBox(SDK::CBox* pBox);

    // ---- View-level services (metadata_services.cpp) ----
    // The EPSG code of the open file's projection and datum; 0 for none or without file information.
    int32_t GetEPSGCode();
    // The share of the view's blocks already here: 0 to 100 (100 without a view set).
    uint32_t GetPercentComplete();
    // The progressive view's refresh step at once: lines from the top again, the refresh time now, the
    // refresh callback; refreshing, cancelling and cancelled are clear afterwards. The callback's result.
    int32_t RefreshNow();
    // The refresh step that RefreshNow and the reader's progressive refresh share (refreshing and
    // cancelled are clear afterwards).
    int32_t RefreshFromTheTop();
    // Every dataset of the on-disk block cache with its size in bytes, appended in key order; false
    // when the list is empty (also without a cache).
    static bool ListCachedDatasets(std::vector<std::pair<CWideText, uint64_t>>& datasets);

    // ---- what readers and derived views use ----
    CMutex& PublicLock() { return m_PublicLock; }
    CReaderBase* GetReader() const { return m_pReader; }
    CTransformer& GetTransformer() { return m_Transformer; }
    // The record itself, whatever the view's state.
    QRXViewWindowInfo& WindowRecord() { return m_WindowInfo; }
    const std::vector<ParameterValuePairBase*>& GetParameters() const { return m_Parameters; }
    // Dataset window as fractional cells: TLX, TLY, BRX, BRY.
    const double* GetFractionalWindow() const { return m_dFractionalWindow; }
    bool IsWorldGiven() const { return m_bWorldGiven; }
    // Set by the JPEG 2000 reader while the view holds references on the tiles it shows.
    bool IsTilesReferenced() const { return m_bTilesReferenced.load(std::memory_order_relaxed); }
    void SetTilesReferenced(bool bReferenced) { m_bTilesReferenced.store(bReferenced, std::memory_order_relaxed); }
    bool IsSetByWorld() const { return m_bSetByWorld; }
    bool IsProgressive() const { return m_bProgressive; }
    bool IsOpenForWriting() const { return m_bOpenForWriting; }
    bool IsViewSet() const { return m_bViewSet; }
    void SetViewSet(bool bSet) { m_bViewSet = bSet; }
    bool IsLargeView() const { return m_bLargeView; }
    void SetLargeView(bool bLarge) { m_bLargeView = bLarge; }
    bool IsAuxiliaryView() const { return m_bAuxiliaryView; }
    void SetAuxiliaryView(bool bAuxiliary) { m_bAuxiliaryView = bAuxiliary; }
    bool IsCancelling() const { return m_bCancelling; }
    bool IsCancelled() const { return m_bCancelled; }
    bool IsRefreshing() const { return m_bRefreshing; }
    bool IsConnectionLost() const { return m_bConnectionLost; }
    uint64_t GetContextKey() const { return m_nContextKey; }
    int32_t GetResamplingMethod() const { return m_nResamplingMethod; }
    void SetResamplingMethod(int32_t nMethod) { m_nResamplingMethod = nMethod; }
    bool IsScaleUp() const { return m_bScaleUp; }
    int32_t GetOpacityBandIndex() const { return m_nOpacityBandIndex; }
    bool IsOpacityRequested() const { return m_bOpacityRequested; }
    int32_t GetOpacityPosition() const { return m_nOpacityPosition; }
    uint64_t GetOpacityMaximum() const { return m_nOpacityMaximum; }
    CView* GetOpacityView() const { return m_pOpacityView; }
    CView* GetStripView() const { return m_pStripView; }
    int64_t GetSetViewTime() const { return m_nSetViewTime; }
    void SetSetViewTime(int64_t nTime) { m_nSetViewTime = nTime; }
    uint64_t GetRefreshTime() const { return m_nRefreshTime.load(std::memory_order_relaxed); }
    void SetRefreshTime(uint64_t nTime) { m_nRefreshTime = nTime; }
    uint32_t GetRefreshInterval() const { return m_nRefreshInterval; }
    uint32_t GetBlockingTime() const { return m_nBlockingTime; }
    int32_t GetBlocksAtLastRefresh() const { return m_nBlocksAtLastRefresh; }
    void SetBlocksAtLastRefresh(int32_t nBlocks) { m_nBlocksAtLastRefresh = nBlocks; }
    int32_t GetStripHeight() const { return m_nStripHeight; }
    void SetStripHeight(int32_t nHeight) { m_nStripHeight = nHeight; }
    double GetStripRows() const { return m_dStripRows; }
    void SetStripRows(double dRows) { m_dStripRows = dRows; }
    int32_t GetStripLevel() const { return m_nStripLevel; }
    void SetStripLevel(int32_t nLevel) { m_nStripLevel = nLevel; }
    // Nodes made for this view by a reader; the view deletes them (slot 91).
    void AddOwnedNode(SDK::CNode2D* pNode);
    const CWideText& GetFileName() const { return m_FileName; }
    const CWideText& GetHttpHeaders() const { return m_HttpHeaders; }

    // The file description the view applied (slot 83).
    uint32_t GetWidth() const { return m_nWidth; }
    uint32_t GetHeight() const { return m_nHeight; }
    uint32_t GetBandCount() const { return m_nBandCount; }
    SDK::CellType GetCellType() const { return m_eCellType; }
    int32_t GetColourSpace() const { return m_nColourSpace; }
    uint8_t GetBitDepth() const { return m_nBitDepth; }
    uint8_t GetFormatVersion() const { return m_nFormatVersion; }
    double GetCompressionRate() const { return m_dCompressionRate; }
    bool GetHuffmanFlag() const { return m_bHuffmanFlag; }
    double GetCellSizeX() const { return m_dCellSizeX; }
    double GetCellSizeY() const { return m_dCellSizeY; }
    double GetOriginX() const { return m_dOriginX; }
    double GetOriginY() const { return m_dOriginY; }
    double GetRotation() const { return m_dRotation; }
    int32_t GetCellSizeUnits() const { return m_nCellSizeUnits; }
    const char* GetDatum() const { return m_pszDatum; }
    const char* GetProjection() const { return m_pszProjection; }
    const QRXFileMetaData* GetFileMetaData() const { return m_pFileMetaData; }
    // Per band: bits, signed flag, description (owned).
    struct BandInfo {
        uint8_t nBits = 0;
        uint8_t bSigned = 0;
        char* pszDescription = nullptr;
    };
    const std::vector<BandInfo>& GetBandInfo() const { return m_BandInfo; }
    // Running band ranges on a 16-bit scale (slot 18).
    const std::vector<int32_t>& GetBandMinima() const { return m_BandMinima; }
    const std::vector<int32_t>& GetBandMaxima() const { return m_BandMaxima; }
    // The public copy of the current view (slot 90).
    uint32_t GetViewBandCount() const { return m_nViewBandCount; }
    const uint32_t* GetViewBandList() const { return m_pViewBandList; }
    uint32_t GetViewWidth() const { return m_nViewWidth; }
    uint32_t GetViewHeight() const { return m_nViewHeight; }

protected:
    // Set by derived views to rewrite only the opacity of an existing file.
    bool m_bUpdateOpacity = false;

private:
    class CInternalWorkerJob;
    friend class CInternalWorkerJob;

    // Holds the public lock for a scope and counts the levels this view's own code holds, so that a
    // wait can let go of all of them.
    class CPublicLockHold {
    public:
        explicit CPublicLockHold(CView& view);
        ~CPublicLockHold();
        CPublicLockHold(const CPublicLockHold&) = delete;
        CPublicLockHold& operator=(const CPublicLockHold&) = delete;

    private:
        CView& m_View;
    };
    // Sleeps nMilliseconds with every level of the public lock that this view's code holds released.
    void SleepUnlocked(uint32_t nMilliseconds);

    // A set-view request queued for the worker.
    struct PendingSetView {
        uint32_t nBands = 0;
        uint32_t* pBandList = nullptr;  // QRXMemAlloc, owned
        uint32_t nTLX = 0, nTLY = 0, nBRX = 0, nBRY = 0, nWidth = 0, nHeight = 0;
        double dWorldTLX = 0, dWorldTLY = 0, dWorldBRX = 0, dWorldBRY = 0;
    };

    void ResetFileDescription();
    void FreeBandInfo();
    void ResetWindowRecord();
    // Close without the final refresh of the file description (the close inside open).
    void CloseInternal(bool bFreeCache, bool bFinalRefresh);
    // The open's steps after the view is attached to its file: the reader, the flags, the file
    // description. On failure the view is released from the file.
    CError FinishOpenInput(CError error, bool bProgressive);
    // The worker job is queued or running, or client jobs or accesses still refer to the view.
    bool IsWorkerBusy();
    int32_t ReadPackedWorker(uint8_t* pLine, int nLayout);
    int32_t ReadLineBilTypedLocked(SDK::CellType eCellType, void** ppLines, SDK::CellType eRequestType);
    int32_t ReadThroughReader(SDK::CellType eCellType, uint16_t nBands, void** ppLines, SDK::CellType eRequestType,
                              const uint32_t* pSteps);
    uint32_t StripHeightOfFile();
    CError SetParameterWorker(const char* pName, const void* pValue);
    CError GetParameterWorker(const char* pName, void* pValue);

    // The file description (slot 83).
    uint32_t m_nWidth = 0;
    uint32_t m_nHeight = 0;
    uint32_t m_nBandCount = 0;
    double m_dCompressionRate = 10.0;
    double m_dTargetCompressionRate = 10.0;
    std::vector<int32_t> m_BandMinima;
    std::vector<int32_t> m_BandMaxima;
    uint8_t m_nFormatVersion = 0;
    uint8_t m_nBitDepth = 0;
    bool m_bHuffmanFlag = true;
    double m_dCellSizeX = 1.0;
    double m_dCellSizeY = 1.0;
    double m_dOriginX = 0.0;
    double m_dOriginY = 0.0;
    double m_dRotation = 0.0;
    QRXFileMetaData* m_pFileMetaData = nullptr;
    char* m_pszDatum = nullptr;
    char* m_pszProjection = nullptr;
    CWideText m_FileNameCopy;
    CWideText m_FileName;
    int32_t m_nCellSizeUnits = 4;
    SDK::CellType m_eCellType = SDK::CELL_UINT8;
    int32_t m_nColourSpace = 0;
    std::vector<BandInfo> m_BandInfo;
    double m_dRotationCopy = 0.0;
    int32_t m_nOpacityBandIndex = -1;
    uint64_t m_nOpacityMaximum = 255;

    // The public copy of the current view (slot 90).
    uint32_t m_nViewBandCount = 0;
    uint32_t* m_pViewBandList = nullptr;
    // Written by every set view, the application's and the refresh's, and read by the line reads.
    std::atomic<bool> m_bOpacityRequested{false};
    std::atomic<int32_t> m_nOpacityPosition{-1};
    uint32_t m_nViewWidth = 0;
    uint32_t m_nViewHeight = 0;
    double m_dViewWorldTLX = 0, m_dViewWorldTLY = 0, m_dViewWorldBRX = 0, m_dViewWorldBRY = 0;
    uint32_t m_nViewTLX = 0, m_nViewTLY = 0, m_nViewBRX = 0, m_nViewBRY = 0;

    int32_t m_nResamplingMethod = 0;
    QRXViewWindowInfo m_WindowInfo{};
    double m_dFractionalWindow[4] = {};
    std::atomic<bool> m_bWorldGiven{false};  // also read by a refresh's set view
    std::atomic<bool> m_bTilesReferenced{false};
    bool m_bProgressive = false;
    int64_t m_nSetViewTime = 0;
    std::atomic<uint64_t> m_nRefreshTime{0};  // read by the pool's workers through the job's due time
    bool m_bSetByWorld = false;
    CTransformer m_Transformer;
    uint64_t m_nContextKey = 0;
    bool m_bConnectionLost = false;
    bool m_bViewSet = false;
    bool m_bOpenForWriting = false;
    bool m_bScaleUp = false;

    CMutex m_PendingLock;
    int32_t m_nPendingCount = 0;
    PendingSetView m_PendingSetView;

    int32_t m_nBlocksAtLastRefresh = 0;
    // Read by the worker and by line reads on other threads.
    std::atomic<bool> m_bRefreshing{false};
    std::atomic<bool> m_bCancelling{false};
    std::atomic<bool> m_bCancelled{false};
    uint32_t m_nRefreshInterval = 0;
    uint32_t m_nBlockingTime = 0;
    std::vector<ParameterValuePairBase*> m_Parameters;
    bool m_bLargeView = false;
    int32_t m_nStripHeight = -1;
    double m_dStripRows = 4294967296.0;
    int32_t m_nStripLevel = -1;
    CView* m_pStripView = nullptr;
    bool m_bAuxiliaryView = false;
    CView* m_pOpacityView = nullptr;
    std::vector<SDK::CNode2D*> m_OwnedNodes;
    RefreshCallback m_pRefreshCallback = nullptr;
    CReaderBase* m_pReader = nullptr;
    CWideText m_HttpHeaders;
    CMutex m_PublicLock;
    int32_t m_nPublicLockDepth = 0;  // changed only by the thread holding the lock
    uint64_t m_nClientValue = 0;
    // The line counter while there is no reader.
    uint32_t m_nOwnCurrentLine = 0;

    // Compression and update.
    CWriterBase* m_pWriter = nullptr;
    SDK::CRect2D* m_pUpdateRegion = nullptr;
    CompressionClient* m_pCompressionClient = nullptr;
    int64_t m_nCompressionStart = 0;
    int64_t m_nCompressionEnd = 0;
    CError m_CompressionError;  // written by the writer's thread; guarded by m_CompressionLock
    CMutex m_CompressionLock;
    TimeCounters* m_pTimeCounters = nullptr;
    std::vector<SDK::CBox*> m_ExtraBoxes;
    // The GeoTIFF key store of files without GeoTIFF boxes (opaque: made and freed by the registry's
    // store services); lives from its first use until the view goes.
    void* m_pGeotiffStore = nullptr;
    void* GeotiffStore(bool bFillFromFile);
    void FreeGeotiffStore();
    CError CommitRegistration();
    CError StoreKeysInto(QRXFileInfo& info);
    static CError WriteRegistrationOf(SDK::CFileBase& file, const QRXFileInfo& info);
    bool m_bHeaderWritten = false;
    CInternalWorkerJob* m_pInternalWorkerJob = nullptr;
};

}  // namespace QRX
