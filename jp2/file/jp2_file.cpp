/*
 * Implements the open JPEG 2000 file object: its lifetime and open-file count, closing, creating
 * tiles and locating tile parts for packet access, box lookups in the tree, the node-tiler view of
 * the tile grid, and the header-box answers the decoding pipeline asks for. The constructor
 * registers the member boxes as the top-level children, with the object itself in the code-stream
 * slot. Packet reads call EnsureTileParts first; it runs CreateMainTileParts, which either records
 * tile-part offsets and parses the first tile, or parses every main SOT, depending on the memory
 * level. Most queries take the object's own mutex, and the ICC conversion has a lock of its own.
 */
#include "jp2/file/jp2_file.h"

#include <algorithm>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/colour.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/packet_io_stream.h"
#include "runtime/performance_counters.h"
#include "runtime/file_system.h"
#include "runtime/system_utilities.h"
#include "view/format_registry.h"

namespace QRX::JP2 {

namespace {

// Tile parts are read on demand whenever the memory-level setting is not 0.
bool ReadsTilePartsOnDemand(const JPC::CJPC& codeStream)
{
    return codeStream.m_nMemoryLevel != 0;
}

}  // namespace

CFile::CFile() : CContiguousCodestreamBox(true)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // The list order is the children's order: signature, file type, header, the code stream (this
    // object), then file metadata, statistics, RPC and IPR.
    CJP2Boxes::SetBoxes({&m_SignatureBox, &m_FileTypeBox, &m_HeaderBox, static_cast<CContiguousCodestreamBox*>(this),
                         &m_FileMetaDataBox, &m_StatisticsBox, &m_RPCBox, &m_IPRBox});
}

CFile::~CFile()
{
    // A thread still inside a locked operation finishes before the members go.
    SDK::CFileBase::Lock();
    SDK::CFileBase::Unlock();
    // Tiles and pooled streams go first, then temporary streams. CountOpenFile does nothing here
    // if Close already dropped the count.
    FreeTilesAndStreams();
    DeleteTempStreams();
    CountOpenFile(false);
}

void CFile::CountOpenFile(bool bOpen)
{
    // m_bCounted allows one counter change per state, so a destructor running after Close does not
    // subtract twice.
    if (bOpen == m_bCounted)
        return;
    m_bCounted = bOpen;

    SDK::CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    SDK::CStats::Change(stats.Files().Counter(SDK::CStats::CFiles::kOpenJP2Files), bOpen ? SDK::CStats::Add32 : SDK::CStats::Sub32, 1);
}

CError CFile::Close()
{
    CIOStream* pStream = GetStream();
    // Only an owned stream is logged and, for a protocol-version-3 packet stream, closed. This
    // happens before the file lock is taken, and a close failure is ignored.
    if (pStream != nullptr && OwnsStream()) {
        QRXLog(QRXLogCategoryCodec, 10000, u"The file %ls is closing", pStream->GetName().c_str());
        SDK::PacketIOStream* pPacketStream = GetPacketStream();
        if (pPacketStream != nullptr && pPacketStream->GetProtocolVersion() == 3)
            (void)pPacketStream->Close().Failed();
    }
    CMutexLock hold(static_cast<CMutex*>(this));
    FreeTilesAndStreams();
    DeleteTempStreams();
    // The removal's result is ignored; clearing the name keeps a second Close from trying again.
    if (!m_TempDirectory.empty()) {
        (void)QRXRemoveDirW(m_TempDirectory.c_str());
        m_TempDirectory.clear();
    }
    m_HeaderImage.clear();
    // shrink_to_fit releases the header image's memory as well as its contents.
    m_HeaderImage.shrink_to_fit();
    {
        // Reset under the same lock GetICCConversion uses to build the conversion from const
        // calls.
        std::lock_guard<std::mutex> lock(m_ICCConversionLock);
        m_pICCConversion.reset();
    }
    CountOpenFile(false);
    return SDK::CFileBase::Close();
}

CIOStream* CFile::CreateStream(const CWideText& name, const CWideText& options, bool bVersion3)
{
    const SDK::CFormatRegistry::RemoteStreamMaker pfnMaker = SDK::CFormatRegistry::GetRemoteStreamMaker();
    // Null when no maker is registered.
    return pfnMaker ? pfnMaker(*this, name, options, bVersion3) : nullptr;
}

// ---- Tiles and tile parts ---------------------------------------------------------------------

CError CFile::CreateMainTileParts(uint8_t nResolution)
{
    // A thread that finds tile creation running elsewhere polls with QRXSleep(50) until it stops.
    // Tiles are then created here only if the state is not done.
    if (m_nTileCreationState.load(std::memory_order_acquire) == JPC::ONCE_RUNNING) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000,
                     "CReader::CreateMainTileParts CreateTiles already started by another thread");
        while (m_nTileCreationState.load(std::memory_order_acquire) == JPC::ONCE_RUNNING)
            QRXSleep(50);
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CReader::CreateMainTileParts CreateTiles finished by another thread");
    }
    if (m_nTileCreationState.load(std::memory_order_acquire) != JPC::ONCE_DONE &&
        !CreateTiles(this, 0, UINT32_MAX))
        return CError(QRX_ERROR_FILE_INVALID, "QRX::JP2::CFile::CreateMainTileParts", CWideText(u"No tiles"));

    uint8_t nLevel = nResolution;
    // When a palette mapping has any channel with a nonzero mapping type, the requested level is
    // replaced by at least 1 and by the largest level count in any component's COD. For example,
    // COD levels 5 and 3 give 5 whatever nResolution was.
    if (HasPaletteMapping()) {
        const auto& entries = m_HeaderBox.m_ComponentMapping.m_Entries;
        const bool bPaletteChannel =
            std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.nMTYP != 0; });
        if (bPaletteChannel) {
            nLevel = 1;
            for (const JPC::CCODMarker& cod : m_vComponentCOD)
                nLevel = std::max(nLevel, cod.m_CodingStyle.m_nLevels);
        }
    }

    CIOStream* pStream = GetStream();
    if (pStream == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    SDK::PacketIOStream* pPacketStream = GetPacketStream();
    // The packet stream stays locked for the whole offset calculation and parse, and is unlocked
    // on success and failure alike.
    if (pPacketStream != nullptr)
        pPacketStream->Lock();
    CError error;
    if (ReadsTilePartsOnDemand(*this)) {
        error = CalcTPOffsets(*this, *pStream);
        if (!error.Failed())
            error = ParseFirstTile(*pStream, nLevel);
    } else {
        error = ParseMainSOTs(*this, *pStream, nLevel);
    }
    if (pPacketStream != nullptr)
        pPacketStream->Unlock();
    return error;
}

CError CFile::ParseFirstTile(CIOStream& stream, uint8_t nLevel)
{
    // A tile whose components hold no sample (an image origin inside the first tile row or column,
    // with sub-sampled components) may have no tile part at all: the first tile with one is parsed.
    uint32_t nFirst = 0;
    // The loop stops at the last list even when it is empty. For example, lists {}, {}, {x} give
    // nFirst 2, and an empty offset table gives 0.
    while (nFirst + 1 < m_vTilePartOffsets.size() && m_vTilePartOffsets[nFirst].empty())
        ++nFirst;
    const CError error = ParseMainSOT(*this, stream, nFirst, nLevel);
    // The parse leaves the tile with the reference it took (or its creator's); nobody else gives it
    // back, and a tile with a reference is never purged.
    if (nFirst < GetNumTiles()) {
        if (JPC::CTilePartHeader* pTile = GetTile(int32_t(nFirst), false, false))
            (void)pTile->UnRef();
    }
    return error;
}

// ---- Packets ----------------------------------------------------------------------------------

bool CFile::EnsureTileParts()
{
    // Without a valid main header nothing is created.
    if (!JPC::CMainHeader::m_bValid.load(std::memory_order_acquire))
        return false;
    // Located means the offsets are done (on-demand mode) or the SOT parse is done (otherwise),
    // and the tiles exist; anything short of that runs CreateMainTileParts with resolution 0.
    const bool bLocated = ReadsTilePartsOnDemand(*this)
                              ? m_nOffsetState.load(std::memory_order_acquire) == JPC::ONCE_DONE
                              : m_nSOTState.load(std::memory_order_acquire) == JPC::ONCE_DONE;
    if (bLocated && m_nTileCreationState.load(std::memory_order_acquire) == JPC::ONCE_DONE)
        return true;
    return !CreateMainTileParts(0).Failed();
}

uint32_t CFile::GetBlockCount()
{
    // Unlike GetPacketLength and ReadPacket, the count is taken without the file lock.
    return EnsureTileParts() ? GetNumPackets() : 0;
}

uint32_t CFile::GetPacketLength(uint32_t nPacket)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    return EnsureTileParts() ? JPC::CJPC::GetPacketLength(nPacket) : 0;
}

uint8_t* CFile::ReadPacket(uint32_t nPacket, int32_t& nLength)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // Zeroed first, so a failed EnsureTileParts returns null with length 0.
    nLength = 0;
    return EnsureTileParts() ? JPC::CJPC::ReadPacket(nPacket, nLength) : nullptr;
}

uint32_t CFile::GetBlockLength(uint32_t nBlock)
{
    return GetPacketLength(nBlock);
}

uint8_t* CFile::ReadBlock(uint32_t nBlock, uint32_t& nLength)
{
    int32_t nRead = 0;
    uint8_t* pBytes = ReadPacket(nBlock, nRead);
    // A non-positive read length reports 0 even when a buffer came back.
    nLength = pBytes != nullptr && nRead > 0 ? static_cast<uint32_t>(nRead) : 0;
    return pBytes;
}

// ---- Boxes ------------------------------------------------------------------------------------

SDK::CBox* CFile::FindUUIDBox(const UUID& id, SDK::CBox* pAfter)
{
    // Walks the 'uuid' boxes after pAfter in tree order, passing over boxes that are not CUUIDBox
    // or whose UUID differs. Pass the result back as pAfter to find the next match.
    SDK::CBox* pBox = pAfter;
    while ((pBox = CJP2Boxes::FindBox(kBoxTypeUUID, pBox)) != nullptr) {
        const auto* pUUID = dynamic_cast<const CUUIDBox*>(pBox);
        if (pUUID != nullptr && pUUID->m_UUID == id)
            return pBox;
    }
    return nullptr;
}

SDK::CBox* CFile::FindXMLBox(SDK::CBox* pAfter)
{
    return CJP2Boxes::FindBox(kBoxTypeXML, pAfter);
}

bool CFile::HasGMLBox()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // Boxes read at open answer first. Otherwise a local georef reads the GML boxes and is dropped
    // after the check, so m_GMLJP2Georef is left as it was.
    if (m_GMLJP2Georef.FindRootBox() != nullptr)
        return true;
    CIOStream* pStream = GetStream();
    if (pStream == nullptr)
        return false;
    // The open reads the GML boxes only when the usage word asks for them.
    CGMLJP2Georef georef;
    return !georef.Read(static_cast<CJP2Boxes&>(*this), this, *pStream, m_FileInfo.nWidth, m_FileInfo.nHeight)
                .Failed() &&
           georef.FindRootBox() != nullptr;
}

bool CFile::HasPaletteMapping() const
{
    // With either box alone, outputs stay the code-stream components.
    return m_HeaderBox.m_Palette.m_bPresent && m_HeaderBox.m_ComponentMapping.m_bPresent;
}

const CJP2Boxes::CHeaderBox::CColorSpecificationBox* CFile::FindEnumeratedColour() const
{
    // The header box holds one colour specification member; a second one in the file is another
    // child of the tree, found in the same walk order.
    auto& self = const_cast<CFile&>(*this);
    const SDK::CBox* pBox = nullptr;
    while ((pBox = self.CJP2Boxes::FindBox(SDK::MakeBoxType("colr"), pBox)) != nullptr) {
        const auto* pColour = dynamic_cast<const CHeaderBox::CColorSpecificationBox*>(pBox);
        // Only present colour boxes with method 1 count.
        if (pColour != nullptr && pColour->m_bPresent && pColour->m_nMETH == 1)
            return pColour;
    }
    return nullptr;
}

// ---- Node tiler -------------------------------------------------------------------------------

int32_t CFile::GetTileWidth(uint16_t /*nComponent*/)
{
    // Every component has the same tile size; the argument is ignored.
    return static_cast<int32_t>(m_SIZ.m_nXTsiz);
}

int32_t CFile::GetTileHeight(uint16_t /*nComponent*/)
{
    return static_cast<int32_t>(m_SIZ.m_nYTsiz);
}

uint32_t CFile::GetNumXTiles(int32_t /*nUnused*/)
{
    // A negative count from the main header becomes 0.
    return static_cast<uint32_t>(std::max(0, JPC::CMainHeader::GetNumXTiles()));
}

uint32_t CFile::GetNumYTiles(int32_t /*nUnused*/)
{
    return static_cast<uint32_t>(std::max(0, JPC::CMainHeader::GetNumYTiles()));
}

SDK::CNode2D* CFile::GetTile(uint32_t nIndex, uint16_t /*nComponent*/)
{
    // Indices above INT32_MAX would turn negative in the int32_t cast, so they return null.
    if (nIndex > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    return JPC::CJPC::GetTile(static_cast<int32_t>(nIndex), false, false);
}

// ---- Header boxes for the pipeline ------------------------------------------------------------

uint32_t CFile::GetPaletteEntryCount() const
{
    // Every palette query reports 0 or nothing while the palette box is absent.
    return m_HeaderBox.m_Palette.m_bPresent ? m_HeaderBox.m_Palette.m_nEntries : 0;
}

uint32_t CFile::GetPaletteColumnCount() const
{
    return m_HeaderBox.m_Palette.m_bPresent ? m_HeaderBox.m_Palette.m_nColumns : 0;
}

uint8_t CFile::GetPaletteColumnDepth(uint32_t nColumn) const
{
    const auto& depths = m_HeaderBox.m_Palette.m_ColumnDepths;
    // Both the declared column count and the stored depths bound the index, so a short depth list
    // yields 0 instead of an out-of-range read.
    return nColumn < GetPaletteColumnCount() && nColumn < depths.size() ? depths[nColumn].m_nDepth : 0;
}

bool CFile::IsPaletteColumnSigned(uint32_t nColumn) const
{
    const auto& depths = m_HeaderBox.m_Palette.m_ColumnDepths;
    return nColumn < GetPaletteColumnCount() && nColumn < depths.size() && depths[nColumn].m_bSigned;
}

const uint8_t* CFile::GetPaletteEntryBytes(uint32_t nEntry, uint32_t nColumn, uint32_t& nByteCount) const
{
    nByteCount = 0;
    const auto& rows = m_HeaderBox.m_Palette.m_Rows;
    // Entry and column are checked against the declared count and the stored rows. An empty value
    // returns null with count 0.
    if (nEntry >= GetPaletteEntryCount() || nEntry >= rows.size() || nColumn >= rows[nEntry].size())
        return nullptr;
    const std::vector<uint8_t>& value = rows[nEntry][nColumn];
    nByteCount = static_cast<uint32_t>(value.size());
    return value.empty() ? nullptr : value.data();
}

uint32_t CFile::GetComponentMappingCount() const
{
    return m_HeaderBox.m_ComponentMapping.m_bPresent
               ? static_cast<uint32_t>(m_HeaderBox.m_ComponentMapping.m_Entries.size())
               : 0;
}

bool CFile::GetComponentMapping(uint32_t nChannel, SComponentMapping& mapping) const
{
    if (nChannel >= GetComponentMappingCount())
        return false;
    const auto& entry = m_HeaderBox.m_ComponentMapping.m_Entries[nChannel];
    mapping.m_nComponent = entry.nCMP;
    // The mapping type is narrowed to 8 bits.
    mapping.m_nMappingType = static_cast<uint8_t>(entry.nMTYP);
    mapping.m_nPaletteColumn = entry.nPCOL;
    return true;
}

uint8_t CFile::GetColourMethod() const
{
    const auto& colour = m_HeaderBox.m_ColorSpecification;
    // Returns 0 when no colour specification is present.
    return colour.m_bPresent ? static_cast<uint8_t>(colour.m_nMETH) : 0;
}

uint32_t CFile::GetEnumeratedColourSpace() const
{
    // Unlike GetColourMethod, this searches every 'colr' box in the tree, not only the header
    // member.
    const auto* pColour = FindEnumeratedColour();
    return pColour != nullptr ? pColour->m_nEnumCS : 0;
}

const uint8_t* CFile::GetICCProfile(uint32_t& nLength) const
{
    const auto& colour = m_HeaderBox.m_ColorSpecification;
    // The enumerated method has no profile; any other method with an empty profile also returns
    // null and 0.
    if (!colour.m_bPresent || colour.m_nMETH == 1 || colour.m_Profile.empty()) {
        nLength = 0;
        return nullptr;
    }
    nLength = static_cast<uint32_t>(colour.m_Profile.size());
    return colour.m_Profile.data();
}

std::shared_ptr<const JPC::CICCConversion> CFile::GetICCConversion() const
{
    const auto& colour = m_HeaderBox.m_ColorSpecification;
    // No conversion exists for an absent or enumerated colour specification.
    if (!colour.m_bPresent || colour.m_nMETH == 1)
        return nullptr;
    // An empty profile still gets its conversion: one that converts nothing and says so once.
    uint32_t nLength = 0;
    const uint8_t* pProfile = GetICCProfile(nLength);
    std::lock_guard<std::mutex> lock(m_ICCConversionLock);
    // Built once under the lock and shared by every caller until Close resets it. The stream's
    // name is passed in, or an empty name without a stream.
    if (!m_pICCConversion) {
        CIOStream* pStream = GetStream();
        m_pICCConversion = std::make_shared<const JPC::CICCConversion>(
            this, pProfile, nLength, pStream != nullptr ? pStream->GetName() : CWideText());
    }
    return m_pICCConversion;
}

uint32_t CFile::GetChannelDefinitionCount() const
{
    return m_HeaderBox.m_ChannelDefinition.m_bPresent
               ? static_cast<uint32_t>(m_HeaderBox.m_ChannelDefinition.m_Entries.size())
               : 0;
}

bool CFile::GetChannelDefinition(uint32_t nIndex, SChannelDefinition& definition) const
{
    if (nIndex >= GetChannelDefinitionCount())
        return false;
    const auto& entry = m_HeaderBox.m_ChannelDefinition.m_Entries[nIndex];
    definition.m_nChannel = entry.nCn;
    definition.m_nType = static_cast<uint16_t>(entry.nTyp);
    definition.m_nAssociation = static_cast<uint16_t>(entry.nAsoc);
    return true;
}

uint32_t CFile::GetOutputComponentCount() const
{
    // For example, a one-component palette image with three mapping entries reports 3 outputs.
    if (HasPaletteMapping())
        return static_cast<uint32_t>(m_HeaderBox.m_ComponentMapping.m_Entries.size());
    return m_SIZ.m_nCsiz;
}

uint16_t CFile::GetOutputCodeStreamComponent(uint32_t nPosition) const
{
    // Positions past m_BandComponents map to component 0.
    return nPosition < m_BandComponents.size() ? m_BandComponents[nPosition] : 0;
}

}  // namespace QRX::JP2
