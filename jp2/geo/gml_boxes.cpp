/*
 * Converts georeferencing between registration records and two GML texts kept in JPEG 2000 'xml '
 * boxes. CGMLJP2Box only carries text into and out of a box. On Write, CGMLJP2Georef formats a
 * feature collection from its registration and links it into label and association boxes added to
 * the file. On Read, it walks the file's association boxes to the "gml.data" one, parses each
 * labelled GML box and converts the root instance back into its registration. CGMLGeoLocationBox
 * builds the single-box text, and on Parse it reads the text into an SReading that
 * FillRegistration turns into the registration. In both forms the clockwise rotation becomes sine
 * and cosine terms of two offset vectors and comes back through atan, and EPSG codes are matched
 * to projection and datum names through the shared EPSG mapping.
 */
#include "jp2/geo/gml_boxes.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "jp2/geo/epsg.h"
#include "jp2/geo/geo_detail.h"
#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "runtime/text_utilities.h"
#include "runtime/wide_scan.h"
#include "runtime/xml_text.h"
#include "view/file_base.h"

namespace QRX::JP2 {

namespace {

constexpr double kPi = 3.141592653589793;
// Equal to the double machine epsilon. In ParseRootInstance, a rotation this close to 90 or 270
// degrees marks a grid whose axes are swapped. When b1 is 0 and a1 is positive, a1/b1 is infinite
// and atan gives a quarter turn, so the rotation falls within this tolerance of 90.
constexpr double kAxisSwapTolerance = 2.220446049250313e-16;
constexpr uint32_t kLogLevelWarning = 30000;
constexpr uint32_t kLogLevelFailure = 40000;
// The error locations given to GeoreferenceNotAllowed and GeoreferenceRead by each class.
constexpr const char* kGeorefLocation = "QRX::JP2::CFile::CGMLJP2Georef";
constexpr const char* kGeoLocationLocation = "QRX::JP2::CFile::CGMLGeoLocationBox";

// Write gives these labels to the outer and inner association boxes, and Read matches them
// exactly, case included.
constexpr char kDataLabel[] = "gml.data";
constexpr char kRootLabel[] = "gml.root-instance";

// The arguments fill it in this order: high x and y of the grid limits, then the CRS name and the
// centre of the first cell, then two pairs of CRS name and offset vector. %.13lf writes 13
// decimals.
constexpr char kFeatureCollectionFormat[] =
    "<gml:FeatureCollection\n"
    " xmlns:gml=\"http://www.opengis.net/gml\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    " xsi:schemaLocation=\"http://www.opengis.net/gml "
    "http://schemas.opengis.net/gml/3.1.1/profiles/gmlJP2Profile/1.0.0/gmlJP2Profile.xsd\">\n"
    " <gml:boundedBy>\n"
    "  <gml:Null>withheld</gml:Null>\n"
    " </gml:boundedBy>\n"
    " <gml:featureMember>\n"
    "  <gml:RectifiedGridCoverage dimension=\"2\" gml:id=\"RGC0001\">\n"
    "   <gml:rectifiedGridDomain>\n"
    "    <gml:RectifiedGrid dimension=\"2\">\n"
    "     <gml:limits>\n"
    "      <gml:GridEnvelope>\n"
    "       <gml:low>0 0</gml:low>\n"
    "       <gml:high>%d %d</gml:high>\n"
    "      </gml:GridEnvelope>\n"
    "     </gml:limits>\n"
    "     <gml:axisName>x</gml:axisName>\n"
    "     <gml:axisName>y</gml:axisName>\n"
    "     <gml:origin>\n"
    "      <gml:Point gml:id=\"P0001\" srsName=\"%s\">\n"
    "       <gml:pos>%.13lf %.13lf</gml:pos>\n"
    "      </gml:Point>\n"
    "     </gml:origin>\n"
    "     <gml:offsetVector srsName=\"%s\">%.13lf %.13lf</gml:offsetVector>\n"
    "     <gml:offsetVector srsName=\"%s\">%.13lf %.13lf</gml:offsetVector>\n"
    "    </gml:RectifiedGrid>\n"
    "   </gml:rectifiedGridDomain>\n"
    "  </gml:RectifiedGridCoverage>\n"
    " </gml:featureMember>\n"
    "</gml:FeatureCollection>\n";

// The text starts with this, then takes one of the two point lines, then kGeoLocationBody. Lines
// end in CRLF.
constexpr char kGeoLocationHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<JPEG2000_GeoLocation>\r\n"
    "\t<gml:RectifiedGrid xmlns:gml=\"http://www.opengis.net/gml\" gml:id=\"JPEG2000_GeoLocation_1\" dimension=\"2\">\r\n"
    "\t\t<gml:origin>\r\n";
constexpr char kGeoLocationPointWithCode[] = "\t\t\t<gml:Point gml:id=\"JPEG2000_Origin\" srsName=\"epsg:%u\">\r\n";
constexpr char kGeoLocationPoint[] = "\t\t\t<gml:Point gml:id=\"JPEG2000_Origin\">\r\n";
// Each offset vector has a third component, which BuildGeoLocation always writes as 0.
// FillRegistration rejects any reading whose third components are not 0.
constexpr char kGeoLocationBody[] =
    "\t\t\t\t<gml:coordinates>%.13lf,%.13lf</gml:coordinates>\r\n"
    "\t\t\t</gml:Point>\r\n"
    "\t\t\t</gml:origin>\r\n"
    "\t\t<gml:offsetVector gml:id=\"p1\">%.13lf,%.13lf,%.13lf</gml:offsetVector>\r\n"
    "\t\t<gml:offsetVector gml:id=\"p2\">%.13lf,%.13lf,%.13lf</gml:offsetVector>\r\n"
    "\t</gml:RectifiedGrid>\r\n"
    "</JPEG2000_GeoLocation>\r\n";

// Returned when there is no georeferencing, when no EPSG code can be found, or when Read finds no
// "gml.data" association.
CError GeoreferenceNotAllowed(const char* pszLocation)
{
    return CError(QRX_ERROR_GEOREFERENCE_NOT_ALLOWED, pszLocation,
                  CWideText("JPEG 2000 file is not or should not be georeferenced"));
}

// Returned when a GML box cannot be taken, or when the geolocation values do not form a grid.
CError GeoreferenceRead(const char* pszLocation)
{
    return CError(QRX_ERROR_GEOREFERENCE_READ, pszLocation, CWideText("Error reading georeferencing data from JPEG 2000 file"));
}

// (−180, 180], stored back into the registration.
double RotationWithinHalfTurn(QRXFileInfo& registration)
{
    // The reference means the normalised value is written back, so building text also changes the
    // stored rotation. For example, -190 stays -190 after fmod and becomes 170, and 540 becomes
    // 180. NaN and infinities are left as they are.
    double& dRotation = registration.fCWRotationDegrees;
    if (std::isfinite(dRotation)) {
        dRotation = std::fmod(dRotation, 360.0);
        while (dRotation <= -180.0)
            dRotation += 360.0;
        while (dRotation > 180.0)
            dRotation -= 360.0;
    }
    return dRotation;
}

int32_t ResolveMode()
{
    // The mode is read from the global configuration on every call, so a change in configuration
    // applies to the next conversion.
    return QRX::detail::GetGlobalInfo()->Config().GetEPSGResolveMode();
}

// The names a code gives: the mapping's names when configuration code 40 asks for them and the mapping
// knows both, else "epsg:<code>" for both.
void NamesOfCode(uint32_t nCode, std::string& projection, std::string& datum)
{
    std::string p;
    std::string d;
    GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
    // The names are used only when the mapping exists, the lookup succeeds and both names are
    // non-empty. In every other case, code 4326 for example gives "epsg:4326" as both projection
    // and datum.
    const bool bNames = pEPSG != nullptr && !pEPSG->GetProjectionDatum(nCode, p, d, true).Failed();
    if (ResolveMode() == 1 && bNames && !p.empty() && !d.empty()) {
        projection = p;
        datum = d;
    } else {
        projection = datum = QRX::detail::FormatToString("epsg:%u", nCode);
    }
}

// GEODETIC and RAW are compared with case; WGS84 and LOCAL are not. Names of the form
// "epsg:<code>" give unknown units.
QRXCellSizeUnits UnitsOfNames(const std::string& projection, const std::string& datum)
{
    if (projection == "GEODETIC")
        return QRX_CELL_UNITS_DEGREES;
    if ((datum == "RAW" && projection == "RAW") ||
        (QRX::detail::EqualsNoCaseAscii(datum, "WGS84") && QRX::detail::EqualsNoCaseAscii(projection, "LOCAL")))
        return QRX_CELL_UNITS_METERS;
    return QRX_CELL_UNITS_UNKNOWN;
}

void WarnZeroCellSizes(double& dCellX, double& dCellY)
{
    // If either size is zero, both are reset, so a valid non-zero size is replaced as well. NaN
    // sizes do not compare equal to 0 and pass through.
    if (dCellX == 0 || dCellY == 0) {
        QRXLog(QRXLogCategoryCodec, kLogLevelWarning, u"Invalid Cell increments for file, setting to 1.0");
        dCellX = 1.0;
        dCellY = 1.0;
    }
}

// The first element of that name among the node's children; else the same search in each child in
// turn.
const TiXmlElement* FindElement(const TiXmlNode* pNode, const char* pszName)
{
    if (pNode == nullptr)
        return nullptr;
    if (const TiXmlElement* pHit = pNode->FirstChildElement(pszName))
        return pHit;
    // Every direct child is checked before the search goes down. So a match one level below wins
    // over a deeper match inside an earlier child.
    for (const TiXmlNode* pChild = pNode->FirstChild(); pChild != nullptr; pChild = pChild->NextSibling()) {
        if (const TiXmlElement* pHit = FindElement(pChild, pszName))
            return pHit;
    }
    return nullptr;
}

// The element's text as exactly two numbers separated by white space; an element without text gives
// (0, 0).
bool ReadPair(const TiXmlElement* pElement, double& a, double& b)
{
    // A null element or an empty element succeeds with zeros, so a missing gml:pos puts the origin
    // point at (0, 0). Text such as "1 2 3" fails.
    a = b = 0;
    const char* pszText = pElement != nullptr ? pElement->GetText() : nullptr;
    if (pszText == nullptr)
        return true;
    std::vector<double> numbers;
    if (QRXParseNumberList(pszText, numbers, " ") != 2)
        return false;
    a = numbers[0];
    b = numbers[1];
    return true;
}

bool AttributeIs(const TiXmlElement* pElement, const char* pszName, const char* pszValue)
{
    // A null element or a missing attribute gives false, and the value is compared without case.
    const char* pszAttribute = pElement != nullptr ? pElement->Attribute(pszName) : nullptr;
    return pszAttribute != nullptr && QRX::detail::EqualsNoCaseAscii(pszAttribute, pszValue);
}

// Comma-separated values: exactly nValues numbers count as nValues; otherwise as many as the pattern
// "%lf,%lf[,%lf]" reads from the start.
int32_t ReadCommaValues(const char* pszText, double* pValues, int32_t nValues)
{
    // The scan handles a count that differs. For example, "1,2" with three values asked reads two,
    // returns 2 and leaves pValues[2] as it was. An end-of-input result from the scan is clamped
    // to 0.
    if (pszText == nullptr)
        return 0;
    std::vector<double> numbers;
    if (QRXParseNumberList(pszText, numbers, ",") == static_cast<size_t>(nValues)) {
        for (int32_t i = 0; i < nValues; ++i)
            pValues[i] = numbers[static_cast<size_t>(i)];
        return nValues;
    }
    const CWideText text(pszText);
    const int nRead = nValues == 2 ? QRXswscanf(text.c_str(), u"%lf,%lf", &pValues[0], &pValues[1])
                                   : QRXswscanf(text.c_str(), u"%lf,%lf,%lf", &pValues[0], &pValues[1], &pValues[2]);
    return nRead > 0 ? nRead : 0;
}

// Reads the data of a text box up to `nMax` bytes: the box's data, no further than the stream holds.
bool ReadBoxText(const SDK::CBox& box, CIOStream& stream, int64_t nMax, std::string& text)
{
    // Reading starts at the stream's current position, which callers place at the box data. A
    // negative minimum is clamped to an empty text, and empty text succeeds without reading
    // anything.
    const int64_t nBytes = std::min<int64_t>({box.m_nDataLength, QRX::detail::BoxBytesLeft(box, stream), nMax});
    text.assign(static_cast<size_t>(std::max<int64_t>(nBytes, 0)), '\0');
    return text.empty() || stream.Read(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

// ---- CGMLJP2Box ----

CJP2Boxes::CGMLJP2Box::CGMLJP2Box() = default;

void CJP2Boxes::CGMLJP2Box::SetText(const std::string& text)
{
    m_Text = text;
    UpdateLength();
}

void CJP2Boxes::CGMLJP2Box::UpdateLength()
{
    // The length follows the current text, so SetText and UnParse keep the header consistent with
    // what is written.
    m_nBoxLength = BoxLengthFor(m_Text ? m_Text->size() : 0);
    m_bPresent = true;
}

CError CJP2Boxes::CGMLJP2Box::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Taken before reading so that the error message names where the box data starts.
    const int64_t nOffset = stream.Tell();
    // Reset first so that a failed parse leaves GetText returning null, not text from earlier.
    m_Text.reset();
    try {
        std::string text;
        if (ReadBoxText(*this, stream, kMaxTextBytes, text)) {
            // The text ends at its first zero byte, as a terminated buffer would.
            text.resize(std::min(text.size(), text.find('\0')));
            m_Text = std::move(text);
            return CError();
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    // The same message is logged and also attached to the returned error.
    QRXLog(QRXLogCategoryCodec, kLogLevelFailure, u"CFile::CGMLJP2Box::Parse: the GML box is invalid at offset %I64d.",
           nOffset);
    CWideText message;
    (void)message.Format("ERROR: CFile::CGMLJP2Box::Parse: the GML box is invalid at offset %I64d.", nOffset);
    return CError(QRX_ERROR_FILE_INVALID, "QRX::JP2::CFile::CGMLJP2Box::Parse", message);
}

CError CJP2Boxes::CGMLJP2Box::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The type is forced and the length recomputed before the header is written, so the header
    // always matches the text that follows. An absent or empty text writes the header only.
    m_nType = kBoxTypeXML;
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CFile::CGMLJP2Box::UnParse", u"Writing the header");
    if (m_Text && !m_Text->empty() && !stream.Write(m_Text->data(), static_cast<uint32_t>(m_Text->size())))
        return QRX::detail::StreamFailure(stream);
    return CError();
}

// ---- CGMLJP2Georef ----

CJP2Boxes::CGMLJP2Georef::CGMLJP2Georef()
    : m_pRootBox(std::make_unique<CGMLJP2Box>()),
      m_pOuterBox(std::make_unique<CAssociationBox>()),
      m_pDataLabel(std::make_unique<CLabelBox>(kDataLabel)),
      m_pRootLabel(std::make_unique<CLabelBox>(kRootLabel)),
      m_pInnerBox(std::make_unique<CAssociationBox>())
{
    // Paired with QRXFileInfoFree in the destructor; copying is deleted so that this pairing
    // happens only once.
    QRXFileInfoInit(&m_Registration);
}

CJP2Boxes::CGMLJP2Georef::~CGMLJP2Georef()
{
    QRXFileInfoFree(&m_Registration);
}

CError CJP2Boxes::CGMLJP2Georef::GetFileInfo(QRXFileInfo& registration) const
{
    return QRX::detail::CopyGeoreferencing(m_Registration, registration);
}

CError CJP2Boxes::CGMLJP2Georef::SetFileInfo(const QRXFileInfo& registration)
{
    // The whole record is copied, and this always succeeds.
    QRXFileInfoCopy(&m_Registration, &registration);
    return CError();
}

CJP2Boxes::CGMLJP2Box* CJP2Boxes::CGMLJP2Georef::FindRootBox() const
{
    // m_bRootFound is set as soon as a root-labelled box parses, even if it then fails to convert.
    // The scan of entries then decides.
    if (!m_bRootFound)
        return nullptr;
    for (const SEntry& entry : m_Entries) {
        if (entry.nKind == kRootInstance)
            return entry.pBox.get();
    }
    return nullptr;
}

CError CJP2Boxes::CGMLJP2Georef::BuildFeatureCollection(std::string& text, uint32_t nEPSG)
{
    if (!QRXFileInfoHasGeoreference(&m_Registration))
        return GeoreferenceNotAllowed(kGeorefLocation);
    // A code of 0 asks the mapping to match the registration's projection and datum names; 0 from
    // the mapping means no code.
    if (nEPSG == 0) {
        GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
        const int32_t nCode = pEPSG != nullptr ? pEPSG->GetEPSG(m_Registration.szProjection, m_Registration.szDatum) : 0;
        nEPSG = static_cast<uint32_t>(nCode);
    }
    if (nEPSG == 0)
        return GeoreferenceNotAllowed(kGeorefLocation);
    // The rotation is normalised in m_Registration before it is converted to radians.
    const double r = RotationWithinHalfTurn(m_Registration) * kPi / 180.0;
    const double c = std::cos(r);
    const double s = std::sin(r);
    const double dCellX = m_Registration.fCellIncrementX;
    const double dCellY = m_Registration.fCellIncrementY;
    // gml:origin holds the centre of the first cell, half a cell along each rotated axis from the
    // corner. With rotation 0, origin (100, 200) and cells (10, 10), the position is (105, 205).
    // ParseRootInstance subtracts the same half steps.
    const double dX = m_Registration.fOriginX + 0.5 * c * dCellX + 0.5 * s * dCellY;
    const double dY = m_Registration.fOriginY - 0.5 * s * dCellX + 0.5 * c * dCellY;
    const std::string crs = QRX::detail::FormatToString("urn:ogc:def:crs:EPSG::%u", nEPSG);
    try {
        // The high limits are the last cell indices, so a width of 0 gives -1. The offset vectors
        // are (c*cellX, s*cellY) and (-s*cellX, c*cellY); at rotation 0 they are (cellX, 0) and
        // (0, cellY).
        text = QRX::detail::FormatToString(kFeatureCollectionFormat, static_cast<int>(m_nGridWidth) - 1,
                                           static_cast<int>(m_nGridHeight) - 1, crs.c_str(), dX, dY, crs.c_str(),
                                           c * dCellX, s * dCellY, crs.c_str(), -s * dCellX, c * dCellY);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return CError();
}

CError CJP2Boxes::CGMLJP2Georef::Write(CSuperBox& fileBoxes, uint32_t nWidth, uint32_t nHeight, uint32_t nEPSG)
{
    // Kept for BuildFeatureCollection's grid limits.
    m_nGridWidth = nWidth;
    m_nGridHeight = nHeight;
    std::string text;
    QRX_RETURN_IF_FAILED(BuildFeatureCollection(text, nEPSG), kGeorefLocation, u"Building the feature collection");
    m_pRootBox->m_bPresent = true;
    // The root box gets the new text, and its length is recomputed from that text.
    m_pRootBox->SetText(text);
    for (CLabelBox* pLabel : {m_pDataLabel.get(), m_pRootLabel.get()}) {
        pLabel->m_bPresent = true;
        pLabel->UpdateLength();
    }
    // SetBoxes appends: a second Write keeps the structure the first one built.
    if (m_pInnerBox->GetKnownChildren().empty())
        m_pInnerBox->SetBoxes({m_pRootLabel.get(), m_pRootBox.get()});
    // The inner length is updated before the outer one, because the outer box's length includes
    // the inner box.
    m_pInnerBox->m_bPresent = true;
    m_pInnerBox->UpdateLength();
    if (m_pOuterBox->GetKnownChildren().empty())
        m_pOuterBox->SetBoxes({m_pDataLabel.get(), m_pInnerBox.get()});
    m_pOuterBox->m_bPresent = true;
    m_pOuterBox->UpdateLength();
    // The outer box stays owned by this object; the file's box tree holds only the pointer.
    fileBoxes.AddOtherChild(m_pOuterBox.get());
    return CError();
}

namespace {

// The text of the first label box inside a container, depth first.
const char* FirstLabel(CSuperBox& container)
{
    // The dynamic_cast gives null when the box found is not a label box, and then no label is
    // returned.
    auto* pLabel = dynamic_cast<CJP2Boxes::CLabelBox*>(container.FindBox(kBoxTypeLabel));
    return pLabel != nullptr ? pLabel->GetLabel() : nullptr;
}

}  // namespace

CError CJP2Boxes::CGMLJP2Georef::Read(CSuperBox& fileBoxes, SDK::CFileBase* pFile, CIOStream& stream, uint32_t nWidth,
                                      uint32_t nHeight)
{
    m_nGridWidth = nWidth;
    m_nGridHeight = nHeight;
    CSuperBox* pData = nullptr;
    // The loop stops at the first top-level association whose first label is "gml.data". With the
    // layout Write builds, the data label comes before the nested root label.
    for (SDK::CBox* pBox = fileBoxes.FindBox(kBoxTypeAssociation); pBox != nullptr && pData == nullptr;
         pBox = fileBoxes.FindBox(kBoxTypeAssociation, pBox)) {
        auto* pAssociation = dynamic_cast<CSuperBox*>(pBox);
        const char* pszLabel = pAssociation != nullptr ? FirstLabel(*pAssociation) : nullptr;
        if (pszLabel != nullptr && std::string_view(pszLabel) == kDataLabel)
            pData = pAssociation;
    }
    if (pData == nullptr)
        return GeoreferenceNotAllowed(kGeorefLocation);

    try {
        // Each association inside the data structure is a candidate GML box, paired with its own
        // first label.
        for (SDK::CBox* pBox = pData->FindBox(kBoxTypeAssociation); pBox != nullptr;
             pBox = pData->FindBox(kBoxTypeAssociation, pBox)) {
            auto* pAssociation = dynamic_cast<CSuperBox*>(pBox);
            if (pAssociation == nullptr)
                continue;
            const char* pszLabel = FirstLabel(*pAssociation);
            SDK::CBox* pXML = pAssociation->FindBox(kBoxTypeXML);
            if (pszLabel == nullptr || pXML == nullptr)
                continue;
            const std::string label = pszLabel;
            auto pGML = std::make_unique<CGMLJP2Box>();
            // The header copy gives the new box the XML box's lengths and offsets. ReadBoxText
            // then stays within that box after the seek to its data.
            pGML->CopyHeader(*pXML);
            const bool bParsed = stream.Seek(pXML->m_nDataOffset, 0) && !pGML->Parse(pFile, stream).Failed();
            int32_t nKind = -1;
            // Only the first root box that parses is taken. After that, m_bRootFound makes any
            // further root box unclassified, and it fails the read.
            if (label == kRootLabel) {
                if (bParsed && !m_bRootFound) {
                    m_bRootFound = true;
                    if (ParseRootInstance(pGML->GetText()))
                        nKind = kRootInstance;
                }
            } else if (m_bExternalCRS && label == m_DictionaryLabel) {
                if (bParsed && !m_bDictionaryFound) {
                    m_bDictionaryFound = true;
                    nKind = kDictionary;
                }
            } else if (bParsed) {
                nKind = kOther;
            }
            // Entries stored before the failure stay in m_Entries. Read never clears the list, so
            // a repeated Read adds to it.
            if (nKind < 0)
                return GeoreferenceRead(kGeorefLocation);
            m_Entries.push_back({nKind, std::move(pGML)});
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return CError();
}

bool CJP2Boxes::CGMLJP2Georef::ParseRootInstance(const std::string& text)
{
    TiXmlDocument document;
    // The text goes through WholeUtf8Sequences before TinyXML parses it, and any parse error
    // rejects the root instance.
    document.Parse(QRX::detail::WholeUtf8Sequences(text).c_str());
    if (document.Error())
        return false;
    // The Point may lie anywhere under the first gml:origin. The offset vectors must be direct
    // children of the RectifiedGrid.
    const TiXmlElement* pPoint = FindElement(FindElement(&document, "gml:origin"), "gml:Point");
    const TiXmlElement* pGrid = FindElement(&document, "gml:RectifiedGrid");
    const TiXmlElement* pA = pGrid != nullptr ? pGrid->FirstChildElement("gml:offsetVector") : nullptr;
    const TiXmlElement* pB = pA != nullptr ? pA->NextSiblingElement("gml:offsetVector") : nullptr;
    if (pPoint == nullptr || pA == nullptr || pB == nullptr)
        return false;
    double dX = 0, dY = 0, a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    if (!ReadPair(pPoint->FirstChildElement("gml:pos"), dX, dY) || !ReadPair(pA, a0, a1) || !ReadPair(pB, b0, b1))
        return false;

    // A missing srsName leaves the name empty, so no code is found and no external CRS is set.
    const std::string srsName = pPoint->Attribute("srsName") != nullptr ? pPoint->Attribute("srsName") : "";
    uint32_t nCode = 0;
    constexpr std::string_view kEPSGUrn = "urn:ogc:def:crs:EPSG::";
    if (const size_t nAt = srsName.find(kEPSGUrn); nAt != std::string::npos) {
        // For example, "urn:ogc:def:crs:EPSG::32633" gives 32633. Text that is not a number gives
        // 0 through atoi, so the names stay RAW.
        nCode = static_cast<uint32_t>(std::atoi(srsName.c_str() + nAt + kEPSGUrn.size()));
    } else {
        for (const std::string_view prefix : {"urn:jp2k:xml:", "urn:ogc:tc:gmljp2:xml:", "gmljp2://xml/"}) {
            const size_t nAt = srsName.find(prefix);
            if (nAt == std::string::npos)
                continue;
            const std::string rest = srsName.substr(nAt + prefix.size());
            const size_t nHash = rest.find('#');
            if (nHash == std::string::npos)
                return false;
            m_DictionaryLabel = rest.substr(0, nHash);
            m_DictionaryIdentifier = rest.substr(nHash + 1);
            m_bExternalCRS = true;
            break;
        }
    }

    QRXFileInfo& r = m_Registration;
    // This undoes BuildFeatureCollection: a1/b1 is s*cellY / c*cellY, which is tan r, and dividing
    // by cos below gives back the cell sizes. Example: position (105, 205) with vectors (10, 0)
    // and (0, 10) gives corner (100, 200), cells 10 and rotation 0.
    const double theta = std::atan(a1 / b1);
    const double dRotation = theta * 180.0 / kPi;
    const double dCornerX = dX - 0.5 * a0 - 0.5 * a1;
    const double dCornerY = dY - 0.5 * b0 - 0.5 * b1;
    if (std::fabs(dRotation - 90.0) <= kAxisSwapTolerance || std::fabs(dRotation - 270.0) <= kAxisSwapTolerance) {
        // Grids written latitude first (EPSG:4326 as other writers store it): the axes swap, the
        // image stays north up, and the corner comes from the swapped centre.
        r.fCellIncrementX = a1;
        // Example with swapped axes: position (50, 10) with vectors (0, 0.5) and (0.25, 0) gives
        // cells 0.5 and 0.25, and origin (9.75, 49.875).
        r.fCellIncrementY = b0;
        r.fOriginX = dY - 0.5 * a1 - 0.5 * b1;
        r.fOriginY = dX - 0.5 * a0 - 0.5 * b0;
        r.fCWRotationDegrees = 0;
    } else {
        r.fCellIncrementX = a0 / std::cos(theta);
        r.fCellIncrementY = b1 / std::cos(theta);
        r.fOriginX = dCornerX;
        r.fOriginY = dCornerY;
        r.fCWRotationDegrees = dRotation;
    }
    // This runs after both branches, so a swapped grid with a zero term also ends with cells of
    // 1.0.
    WarnZeroCellSizes(r.fCellIncrementX, r.fCellIncrementY);

    // RAW stays when the CRS comes from a dictionary or when no EPSG code was read.
    std::string projection = "RAW";
    std::string datum = "RAW";
    if (!m_bExternalCRS && nCode != 0)
        NamesOfCode(nCode, projection, datum);
    // A failed text replacement makes the root instance fail to convert; fields set above keep
    // their new values.
    if (!QRX::detail::ReplaceRecordText(r.szProjection, projection) || !QRX::detail::ReplaceRecordText(r.szDatum, datum))
        return false;
    // The cell units follow the final names, and EPSG-style names give unknown units.
    r.eCellUnits = UnitsOfNames(projection, datum);
    (void)QRXFileInfoNormaliseRotation(&r);
    return true;
}

// ---- CGMLGeoLocationBox ----

CJP2Boxes::CGMLGeoLocationBox::CGMLGeoLocationBox()
{
    QRXFileInfoInit(&m_Registration);
}

CJP2Boxes::CGMLGeoLocationBox::~CGMLGeoLocationBox()
{
    QRXFileInfoFree(&m_Registration);
}

CError CJP2Boxes::CGMLGeoLocationBox::SetFileInfo(const QRXFileInfo& registration)
{
    QRXFileInfoCopy(&m_Registration, &registration);
    return CError();
}

CError CJP2Boxes::CGMLGeoLocationBox::GetFileInfo(QRXFileInfo& registration) const
{
    return QRX::detail::CopyGeoreferencing(m_Registration, registration);
}

CError CJP2Boxes::CGMLGeoLocationBox::BuildGeoLocation(std::string& text)
{
    // Without a georeference no text is built. UpdateLength relies on this failure to drop the
    // box.
    if (!QRXFileInfoHasGeoreference(&m_Registration))
        return GeoreferenceNotAllowed(kGeoLocationLocation);
    GDT::CEPSG* pEPSG = GDT::CEPSG::Instance();
    // A code of 0 from the mapping writes the point without an srsName.
    const int32_t nCode = pEPSG != nullptr ? pEPSG->GetEPSG(m_Registration.szProjection, m_Registration.szDatum) : 0;
    // The stored rotation is normalised here as well.
    const double r = RotationWithinHalfTurn(m_Registration) * kPi / 180.0;
    const double s = std::sin(r);
    const double c = std::cos(r);
    const double dW = m_Registration.nWidth;
    const double dH = m_Registration.nHeight;
    const double dCellX = m_Registration.fCellIncrementX;
    const double dCellY = m_Registration.fCellIncrementY;
    // The point is moved away from the origin by the image size in cells. With rotation 0, origin
    // (100, 200), height 50 and cell Y 10, the point is (100, -300). FillRegistration adds the
    // same amounts back.
    const double dX = m_Registration.fOriginX - dW * s * dCellX;
    const double dY = m_Registration.fOriginY - dH * c * dCellY;
    try {
        text = kGeoLocationHead;
        text += nCode != 0 ? QRX::detail::FormatToString(kGeoLocationPointWithCode, static_cast<uint32_t>(nCode))
                           : std::string(kGeoLocationPoint);
        // p1 is (s*cellX, c*cellY, 0) and p2 is (c*cellX, -s*cellY, 0). FillRegistration takes
        // atan(p1[0]/p2[0]) to get r back.
        text += QRX::detail::FormatToString(kGeoLocationBody, dX, dY, s * dCellX, c * dCellY, 0.0, c * dCellX,
                                            -s * dCellY, 0.0);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return CError();
}

void CJP2Boxes::CGMLGeoLocationBox::UpdateLength()
{
    std::string text;
    // The whole text is built only to measure it; on failure the box is marked absent with length
    // 0, so it is not written.
    if (BuildGeoLocation(text).Failed()) {
        m_nBoxLength = 0;
        m_bPresent = false;
        return;
    }
    m_nBoxLength = BoxLengthFor(text.size());
    m_bPresent = true;
}

CError CJP2Boxes::CGMLGeoLocationBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    std::string text;
    // The text is built again here, so changes to the registration after UpdateLength are written,
    // and the length is reset to match.
    QRX_RETURN_IF_FAILED(BuildGeoLocation(text), kGeoLocationLocation, u"Building the geolocation text");
    m_nType = kBoxTypeXML;
    m_nBoxLength = BoxLengthFor(text.size());
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), kGeoLocationLocation, u"Writing the header");
    if (!text.empty() && !stream.Write(text.data(), static_cast<uint32_t>(text.size())))
        return QRX::detail::StreamFailure(stream);
    return CError();
}

CError CJP2Boxes::CGMLGeoLocationBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // A null file, or a file of any other kind, succeeds with the registration left as
    // initialised.
    if (pFile == nullptr || pFile->GetFileKind() != 2)
        return CError();
    // The warning is only a notice; ReadBoxText still stops at kMaxTextBytes.
    if (m_nDataLength > kMaxTextBytes)
        QRXLog(QRXLogCategoryCodec, kLogLevelWarning,
               u"GeolocationBox Xml is greater than %d bytes (%d) and will be truncated", static_cast<int>(kMaxTextBytes),
               static_cast<int>(std::min<int64_t>(m_nDataLength, INT32_MAX)));
    std::string text;
    try {
        if (!ReadBoxText(*this, stream, kMaxTextBytes, text))
            return QRX::detail::StreamFailure(stream);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    const QRXFileInfo* pInfo = pFile->GetFileInfo();
    // Without file information, width and height are 0, and the origin then equals the point read.
    return ParseText(text, pInfo != nullptr ? pInfo->nWidth : 0, pInfo != nullptr ? pInfo->nHeight : 0);
}

CError CJP2Boxes::CGMLGeoLocationBox::ParseText(const std::string& text, uint32_t nWidth, uint32_t nHeight)
{
    // The rotation is normalised only when filling succeeds; a failure returns before it.
    QRX_RETURN_IF_FAILED(FillRegistration(nWidth, nHeight, ReadGeoLocation(text)), kGeoLocationLocation,
                         u"Reading the geolocation text");
    (void)QRXFileInfoNormaliseRotation(&m_Registration);
    return CError();
}

CJP2Boxes::CGMLGeoLocationBox::SReading CJP2Boxes::CGMLGeoLocationBox::ReadGeoLocation(const std::string& text)
{
    // Every early return leaves nCount short, so FillRegistration rejects the reading.
    SReading reading;
    TiXmlDocument document;
    document.Parse(QRX::detail::WholeUtf8Sequences(text).c_str());
    const TiXmlElement* pRoot = document.FirstChildElement("JPEG2000_GeoLocation");
    const TiXmlElement* pGrid = pRoot != nullptr ? pRoot->FirstChildElement("gml:RectifiedGrid") : nullptr;
    if (!AttributeIs(pGrid, "gml:id", "JPEG2000_GeoLocation_1"))
        return reading;
    const TiXmlElement* pOrigin = pGrid->FirstChildElement("gml:origin");
    const TiXmlElement* pPoint = pOrigin != nullptr ? pOrigin->FirstChildElement("gml:Point") : nullptr;
    // The origin point is optional here; without it, its two coordinates are missing from the
    // count.
    if (AttributeIs(pPoint, "gml:id", "JPEG2000_Origin")) {
        if (const char* pszSrs = pPoint->Attribute("srsName")) {
            reading.bSrsName = true;
            const CWideText srs(pszSrs);
            unsigned nCode = 0;
            // bSrsName is set for any srsName, but only a value that scans as "epsg:<n>" adds to
            // the count. Any other srsName raises the expected count to 9 and adds nothing, so the
            // grid is rejected.
            if (QRXswscanf(srs.c_str(), u"epsg:%u", &nCode) == 1) {
                reading.nEPSG = nCode;
                ++reading.nCount;
            }
        }
        if (const TiXmlElement* pCoordinates = pPoint->FirstChildElement("gml:coordinates")) {
            double xy[2] = {0, 0};
            reading.nCount += ReadCommaValues(pCoordinates->GetText(), xy, 2);
            reading.dX = xy[0];
            reading.dY = xy[1];
        }
    }
    const TiXmlElement* pP1 = pGrid->FirstChildElement("gml:offsetVector");
    // The first offset vector must be p1; p2 is read only if the vector right after it has that
    // id.
    if (!AttributeIs(pP1, "gml:id", "p1"))
        return reading;
    reading.nCount += ReadCommaValues(pP1->GetText(), reading.p1, 3);
    const TiXmlElement* pP2 = pP1->NextSiblingElement("gml:offsetVector");
    if (AttributeIs(pP2, "gml:id", "p2"))
        reading.nCount += ReadCommaValues(pP2->GetText(), reading.p2, 3);
    return reading;
}

CError CJP2Boxes::CGMLGeoLocationBox::FillRegistration(uint32_t nWidth, uint32_t nHeight, const SReading& reading)
{
    // The expected total is 2 coordinates and two vectors of 3 values, which is 8, plus 1 when an
    // srsName gave a code.
    const bool bGrid = (reading.bSrsName ? reading.nCount == 9 : reading.nCount == 8) && reading.p1[2] == 0 &&
                       reading.p2[2] == 0;
    if (!bGrid)
        return GeoreferenceRead(kGeoLocationLocation);
    QRXFileInfo& r = m_Registration;
    // This undoes BuildGeoLocation's terms: p1[0]/p2[0] is tan r, and dividing by cos gives back
    // the cell sizes.
    const double theta = std::atan(reading.p1[0] / reading.p2[0]);
    r.fCellIncrementX = reading.p2[0] / std::cos(theta);
    r.fCellIncrementY = reading.p1[1] / std::cos(theta);
    WarnZeroCellSizes(r.fCellIncrementX, r.fCellIncrementY);
    // The width and height must match those used when building, or the origin shifts by the
    // difference in cells.
    r.fOriginX = nWidth * reading.p1[0] + reading.dX;
    r.fOriginY = nHeight * reading.p1[1] + reading.dY;
    r.fCWRotationDegrees = theta * 180.0 / kPi;
    std::string projection = "RAW";
    std::string datum = "RAW";
    // The names come from the code only when an srsName gave a non-zero code; otherwise they stay
    // RAW.
    if (reading.bSrsName && reading.nEPSG != 0)
        NamesOfCode(reading.nEPSG, projection, datum);
    if (!QRX::detail::ReplaceRecordText(r.szProjection, projection) || !QRX::detail::ReplaceRecordText(r.szDatum, datum))
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    r.eCellUnits = UnitsOfNames(projection, datum);
    return CError();
}

}  // namespace QRX::JP2
