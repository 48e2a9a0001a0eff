/*
 * Keeps, for each band of an open view, a caller-built list of transforms that turn source cells
 * into destination cells, next to the file's own default transform for that band; the view's
 * transform calls and its default band orders sit on top. Reset sizes both tables to the view's
 * band count after an open. Set, Add, SetList and Clear edit a band's list under an exclusive
 * lock, while Apply, the counts and the default lookup read under a shared lock. Apply runs a
 * band's list in order when the list has entries, and otherwise only the band's default. Removed
 * transforms are deleted only when the transformer owns them, and a copy never does.
 */
#include <algorithm>

#include "runtime/global_info.h"
#include "view/view.h"

namespace QRX {

namespace {

// Deletion needs both this transformer's owning flag and the process-wide transform-release
// setting. A copy has the flag false, so emptying its lists leaves the source's transforms alive.
bool DeletesRemovedTransforms(bool bOwns)
{
    return bOwns && detail::GetGlobalInfo()->Config().GetTransformRelease();
}

// The band index is appended to the message, so a bad index of 7 reads "Invalid band index: 7".
CError InvalidBand(const char* pLocation, int32_t nBand)
{
    CWideText text("Invalid band index: ");
    text += nBand;
    return CError(QRX_ERROR_INVALID_PARAMETER, pLocation, text);
}

}  // namespace

// ---- the transformer -----------------------------------------------------------------------------

CView::CTransformer::CTransformer(const CTransformer& other) : CMultiLock()
{
    // The source is read under its shared lock. The const_cast exists only because the lock holder
    // takes a non-const pointer.
    CSharedLock source(const_cast<CTransformer*>(&other));
    m_BandTransforms = other.m_BandTransforms;
    m_DefaultTransforms = other.m_DefaultTransforms;
    m_bUserTransforms = other.m_bUserTransforms;
    // The lists now hold the same pointers as the source, so this copy must never delete them when
    // it empties them.
    m_bOwnsTransforms = false;
}

CView::CTransformer::~CTransformer()
{
    // Only the per-band lists are emptied. The default transforms come from the file in Reset and
    // are left alone.
    Clear();
}

bool CView::CTransformer::IsBandIndexValid(int32_t nBand) const
{
    // Valid bands run from 0 to the list count minus one. Reset sets that count to the view's band
    // count.
    return nBand >= 0 && size_t(nBand) < m_BandTransforms.size();
}

void CView::CTransformer::EmptyList(TransformList& list)
{
    // The pointers are always dropped. Deletion happens only under the owning rule; otherwise the
    // transforms stay with whoever created them.
    if (DeletesRemovedTransforms(m_bOwnsTransforms))
        for (API::ITransform* pTransform : list)
            delete pTransform;
    list.clear();
}

void CView::CTransformer::Clear()
{
    CExclusiveLock lock(this);
    // After Clear every list is empty, so Apply falls back to each band's default transform.
    m_bUserTransforms = false;
    for (TransformList& list : m_BandTransforms)
        EmptyList(list);
}

CError CView::CTransformer::Reset(CView& view)
{
    // Clear takes this same exclusive lock itself, so it must run before the lock below. It frees
    // under the old owning flag, so transforms taken over from a copied source are not deleted.
    Clear();
    CExclusiveLock lock(this);
    // The lists are empty now, so this transformer may own what callers give it again.
    m_bOwnsTransforms = true;
    m_BandTransforms.clear();
    m_DefaultTransforms.clear();
    // Both tables are rebuilt from scratch. A 4-band view gets four empty lists and four null
    // defaults before the file's defaults fill in.
    m_BandTransforms.resize(view.GetBandCount());
    m_DefaultTransforms.resize(view.GetBandCount(), nullptr);
    SDK::CFileBase* pFile = view.GetFile();
    // The tables are already resized when this check fails. A view without a file is left with
    // empty lists and null defaults, so Apply then fails on every band.
    if (pFile == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::CTransformer::Reset",
                      CWideText("File is NULL.  Is the view open?"));
    // A file may describe fewer default transforms than the view counts bands; those bands get none.
    const auto& defaults = pFile->GetDefaultTransforms();
    // Extra defaults are ignored as well. A file giving 5 defaults to a 3-band view has its last
    // two dropped.
    const size_t nCount = std::min(defaults.size(), m_DefaultTransforms.size());
    for (size_t i = 0; i < nCount; ++i)
        m_DefaultTransforms[i] = defaults[i];
    return CError();
}

CError CView::CTransformer::Set(int32_t nBand, API::ITransform* pTransform)
{
    if (!IsBandIndexValid(nBand))
        return InvalidBand("QRX::CView::CTransformer::Set", nBand);
    // Null is refused here, unlike in Add.
    if (pTransform == nullptr) {
        CWideText text("Transform is NULL: ");
        text += nBand;
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::CTransformer::Set", text);
    }
    CExclusiveLock lock(this);
    // The band's previous list is emptied first, deleting owned entries, so Set replaces the list
    // rather than adding to it.
    EmptyList(m_BandTransforms[size_t(nBand)]);
    m_BandTransforms[size_t(nBand)].push_back(pTransform);
    // This flag records that a caller supplied transforms. Clear resets it, and copying takes the
    // source's value.
    m_bUserTransforms = true;
    return CError();
}

CError CView::CTransformer::Add(int32_t nBand, API::ITransform* pTransform)
{
    if (!IsBandIndexValid(nBand))
        return InvalidBand("QRX::CView::CTransformer::Add", nBand);
    CExclusiveLock lock(this);
    // Add appends without replacing and without a null check, so a list can hold null. Apply turns
    // such an entry into an invalid-parameter result when it reaches it.
    m_BandTransforms[size_t(nBand)].push_back(pTransform);
    m_bUserTransforms = true;
    return CError();
}

CError CView::CTransformer::SetList(int32_t nBand, const TransformList& list)
{
    if (!IsBandIndexValid(nBand))
        return InvalidBand("QRX::CView::CTransformer::SetList", nBand);
    CExclusiveLock lock(this);
    TransformList& target = m_BandTransforms[size_t(nBand)];
    EmptyList(target);
    // Null entries are skipped. A list of only nulls leaves the band empty, and Apply then uses
    // its default.
    for (API::ITransform* pTransform : list)
        if (pTransform)
            target.push_back(pTransform);
    // The flag is set even when the given list added nothing.
    m_bUserTransforms = true;
    return CError();
}

CError CView::CTransformer::GetList(int32_t nBand, SDK::CLockedPtr& holder)
{
    if (!IsBandIndexValid(nBand))
        return InvalidBand("QRX::CView::CTransformer::GetList", nBand);
    // The list is not copied: the holder receives a pointer to the band's live list together with
    // the writer mutex.
    holder.Reset(&GetWriterMutex(), &m_BandTransforms[size_t(nBand)]);
    return CError();
}

CError CView::CTransformer::Apply(int32_t nBand, SDK::CellType eSourceRangeType, int32_t nSourceStep,
                                  const SDK::CBuffer2D& source, SDK::CellType eDestinationType, int32_t nDestinationStep,
                                  SDK::CBuffer2D& destination)
{
    CSharedLock lock(this);
    // An out-of-range band gets a null default here and a null list below, and so takes the error
    // path.
    API::ITransform* pDefault = nBand >= 0 && size_t(nBand) < m_DefaultTransforms.size()
                                    ? m_DefaultTransforms[size_t(nBand)]
                                    : nullptr;
    const TransformList* pList = IsBandIndexValid(nBand) ? &m_BandTransforms[size_t(nBand)] : nullptr;
    // A band whose list has entries never runs its default; a band with an empty list runs only
    // the default.
    if (pList == nullptr || pList->empty()) {
        // A band the file gave no default transform fails its line instead of calling nothing.
        if (pDefault == nullptr)
            return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::CTransformer::Apply",
                          CWideText("No transform for the band"));
        const QRXError eCode = pDefault->Transform(eSourceRangeType, nSourceStep, source, eDestinationType,
                                                   nDestinationStep, destination);
        return CError(eCode, "QRX::CView::CTransformer::Apply", CWideText());
    }
    QRXError eCode = QRX_ERROR_NONE;
    // Transforms run in list order on the same source and destination, and the first non-zero code
    // stops the chain. With three transforms where the second fails, the third never runs and the
    // second's code is returned.
    for (API::ITransform* pTransform : *pList) {
        eCode = pTransform ? pTransform->Transform(eSourceRangeType, nSourceStep, source, eDestinationType,
                                                   nDestinationStep, destination)
                           : QRX_ERROR_INVALID_PARAMETER;
        if (eCode != QRX_ERROR_NONE)
            break;
    }
    return CError(eCode, "QRX::CView::CTransformer::Apply", CWideText());
}

void CView::CTransformer::CopyFrom(const CTransformer& other)
{
    // Without this early return, Clear would empty the very lists about to be copied.
    if (&other == this)
        return;
    // Clear takes this transformer's exclusive lock itself, so it runs before both locks below are
    // taken.
    Clear();
    CTransformer& source = const_cast<CTransformer&>(other);
    CSharedLock sourceLock(&source);
    CExclusiveLock lock(this);
    m_BandTransforms = source.m_BandTransforms;
    m_DefaultTransforms = source.m_DefaultTransforms;
    m_bUserTransforms = source.m_bUserTransforms;
    // As in the copy constructor, the copied pointers still belong to the source.
    m_bOwnsTransforms = false;
}

size_t CView::CTransformer::GetBandListCount()
{
    CSharedLock lock(this);
    return m_BandTransforms.size();
}

size_t CView::CTransformer::GetTransformCount(int32_t nBand)
{
    CSharedLock lock(this);
    // An out-of-range band reports 0 rather than failing.
    return IsBandIndexValid(nBand) ? m_BandTransforms[size_t(nBand)].size() : 0;
}

API::ITransform* CView::CTransformer::GetDefaultTransform(int32_t nBand)
{
    CSharedLock lock(this);
    return nBand >= 0 && size_t(nBand) < m_DefaultTransforms.size() ? m_DefaultTransforms[size_t(nBand)] : nullptr;
}

// ---- the view's transform operations -------------------------------------------------------------

CError CView::SetTransform(int32_t nBand, API::ITransform* pTransform)
{
    // The reader is null both when the view is closed and when it is open for writing, so both
    // cases are refused.
    if (m_pReader == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::SetTransform",
                      CWideText("View not open or open for write"));
    return m_Transformer.Set(nBand, pTransform);
}

CError CView::SetTransformList(int32_t nBand, const CTransformer::TransformList& list)
{
    if (m_pReader == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::SetTransformList",
                      CWideText("View not open or open for write"));
    return m_Transformer.SetList(nBand, list);
}

CError CView::GetTransformList(int32_t nBand, SDK::CLockedPtr& holder)
{
    if (m_pReader == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::GetTransformList",
                      CWideText("View not open or open for write"));
    return m_Transformer.GetList(nBand, holder);
}

CError CView::ClearTransforms()
{
    // This call checks for a file rather than a reader, so it is not limited to views open for
    // reading.
    if (GetFile() == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::ClearTransforms",
                      CWideText("No internal file.  View not open"));
    m_Transformer.Clear();
    return CError();
}

// ---- default band lists --------------------------------------------------------------------------

CError CView::GetDefaultRGBABandList(std::vector<uint32_t>& bandList)
{
    constexpr const char* kLocation = "QRX::CView::GetDefaultRGBABandList";
    if (!IsOpen())
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation,
                      CWideText("Cannot get bandlist because File View is not open"));
    const QRXFileInfo* pInfo = GetFileInfo();
    if (pInfo == nullptr || pInfo->nBands == 0)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation,
                      CWideText("Cannot get bandlist because File Info is NULL or nBands is zero"));
    // The list has four entries when the view knows an opacity band (index 0 or more), else three.
    // The fourth entry is filled in at the end.
    bandList.resize(m_nOpacityBandIndex >= 0 ? 4 : 3);
    bool bNamed = false;
    if (pInfo->pBandInfo) {
        // Each of red, green and blue keeps the last band whose description matches it ignoring
        // case. A value of -1 means no band matched.
        int64_t aFound[3] = {-1, -1, -1};
        static const CWideText kNames[3] = {CWideText("red"), CWideText("green"), CWideText("blue")};
        for (uint32_t i = 0; i < pInfo->nBands; ++i) {
            const CWideText description(pInfo->pBandInfo[i].szDescription);
            for (int c = 0; c < 3; ++c) {
                if (description.EqualsNoCase(kNames[c])) {
                    aFound[c] = i;
                    break;
                }
            }
        }
        // Names are used only when all three are found. Bands described "Blue", "Green" and "Red"
        // give {2, 1, 0}.
        if (aFound[0] >= 0 && aFound[1] >= 0 && aFound[2] >= 0) {
            for (int c = 0; c < 3; ++c)
                bandList[size_t(c)] = static_cast<uint32_t>(aFound[c]);
            bNamed = true;
        }
    }
    if (!bNamed) {
        const int32_t nSpace = pInfo->eColourSpace;
        const uint32_t nBands = pInfo->nBands;
        // Points all three colour entries at band 0. With four entries and the flag set, the
        // fourth becomes band 1. The lambda's result is returned at once, so the opacity index set
        // at the end is skipped on these paths.
        auto grey = [&](bool bOpacityIsBandOne) {
            bandList[0] = bandList[1] = bandList[2] = 0;
            if (bandList.size() == 4 && bOpacityIsBandOne)
                bandList[3] = 1;
            return CError();
        };
        // Colour space 1 always takes the grey order with opacity at band 1. Colour space 3 does
        // the same with two bands, and with one band takes the grey order without that opacity
        // entry.
        if (nSpace == 1)
            return grey(true);
        if (nSpace == 3 && nBands == 2)
            return grey(true);
        if (nSpace == 3 && nBands == 1)
            return grey(false);
        // Colour space 3 with three or more bands reverses the first three bands. Any other
        // combination, such as colour space 2 with five bands, takes {0, 1, 2}.
        if (nSpace == 3 && nBands >= 3) {
            bandList[0] = 2;
            bandList[1] = 1;
            bandList[2] = 0;
        } else {
            bandList[0] = 0;
            bandList[1] = 1;
            bandList[2] = 2;
        }
    }
    // Named bands at 0 to 2 with opacity index 3 give {0, 1, 2, 3}.
    if (bandList.size() == 4)
        bandList[3] = static_cast<uint32_t>(m_nOpacityBandIndex);
    return CError();
}

CError CView::GetDefaultRGBABandList(uint32_t* pCount, uint32_t* pBandList)
{
    if (pCount == nullptr || pBandList == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::CView::GetDefaultRGBABandList", CWideText());
    std::vector<uint32_t> bandList;
    CError result = GetDefaultRGBABandList(bandList);
    if (result.Failed())
        return result;
    // The caller's array must have room for four entries. The count written back says whether
    // three or four were filled.
    const size_t nCount = std::min<size_t>(bandList.size(), 4);
    std::copy(bandList.begin(), bandList.begin() + long(nCount), pBandList);
    *pCount = static_cast<uint32_t>(nCount);
    return result;
}

CError CView::GetDefaultRGBBandList(std::vector<uint32_t>& bandList)
{
    std::vector<uint32_t> full;
    CError result = GetDefaultRGBABandList(full);
    // On failure the caller's vector is left untouched. On success it gets the first three
    // entries, without opacity.
    if (!result.Failed())
        bandList.assign(full.begin(), full.begin() + 3);
    return result;
}

}  // namespace QRX
