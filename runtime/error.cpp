/*
 * Implements CError, the error value that carries a code, a message and a static location text,
 * together with helpers that render its full text into heap copies. The Set overloads that take a
 * message also write the code and the text into the calling thread's error record, so the value
 * and that record agree. The two-argument Set leaves both the message and the record alone.
 * AddContext lengthens the message as the error travels up, and GetFullMessage puts the code, the
 * table title and the location in front of it.
 */
#include "runtime/error.h"

#include <cstdarg>

#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"

namespace {

// The location of a value that has none; never null, so readers need no test.
constexpr const char* kNoLocation = "";

// Mapping null to the empty literal keeps m_pLocation non-null, so readers can index it without a
// test.
const char* LocationOrEmpty(const char* pLocation)
{
    return pLocation != nullptr ? pLocation : kNoLocation;
}

// Suffixes of the full-text copies are printed into a buffer of this many characters.
constexpr size_t kSuffixCapacity = 1024;

}  // namespace

namespace QRX {

CError::CContext::CContext(const char* pLocation, const CWideText& message) : m_pLocation(pLocation), m_Message(message)
{
}

CError::CContext::~CContext() = default;

CError::CError() : m_eCode(QRX_ERROR_NONE), m_pLocation(kNoLocation) {}

CError::CError(QRXError eCode, const char* pLocation, const CWideText& message)
    : m_eCode(eCode), m_Message(message), m_pLocation(LocationOrEmpty(pLocation))
{
}

CError::CError(QRXError eCode) : m_eCode(eCode), m_Message(QRXThreadErrorText(eCode)), m_pLocation(kNoLocation) {}

void CError::Set(QRXError eCode, const char* pLocation, const char* pMessage)
{
    Set(eCode, pLocation);
    if (pMessage != nullptr) {
        m_Message.AssignUtf8(pMessage);
    }
    // The raw pointer goes to the thread record even when it is null, so that record can be
    // cleared while the stored message is kept.
    detail::SetThreadErrorText(eCode, pMessage);
}

void CError::Set(QRXError eCode, const char* pLocation)
{
    m_eCode = eCode;
    m_pLocation = LocationOrEmpty(pLocation);
}

void CError::Set(QRXError eCode, const char* pLocation, const CWideText& message)
{
    Set(eCode, pLocation);
    m_Message = message;
    detail::SetThreadErrorText(eCode, m_Message);
}

void CError::Set(QRXError eCode, const char* pLocation, const char16_t* pMessage)
{
    Set(eCode, pLocation, CWideText(pMessage));
}

CError& CError::AddContext(const CContext& context)
{
    m_Message += u"\r\nFrom location ";
    m_Message += context.GetLocation();
    m_Message += u" : ";
    m_Message += context.GetMessage();
    return *this;
}

CWideText CError::GetFullMessage() const
{
    char16_t szCode[16];
    // Sixteen units hold any 32-bit value, since "-2147483648" is eleven characters.
    detail::Format(szCode, sizeof(szCode) / sizeof(szCode[0]), u"%d", static_cast<int32_t>(m_eCode));

    // Worked trace: code 2, location "CFile::Open" and message "x" give: An error has occurred:
    // Error 2"File open failed"  location "CFile::Open" x, with two spaces before "location".
    CWideText full(u"An error has occurred: Error ");
    full += szCode;
    full += u"\"";
    full += QRXErrorMessage(m_eCode);
    full += u"\" ";
    if (m_pLocation != nullptr && m_pLocation[0] != '\0') {
        full += u" location \"";
        full += m_pLocation;
        full += u"\" ";
    }
    full += m_Message;
    return full;
}

void CError::Log(uint32_t nLevel, const char16_t* pCategory) const
{
    // The message is passed as the argument to "%ls" rather than used as the format, so a '%' in
    // it is printed as it stands.
    QRXLog(pCategory, nLevel, u"%ls", m_Message.c_str());
}

}  // namespace QRX

char* QRXErrorFullTextDup(const QRX::CError& error)
{
    return QRXStrDup(error.GetFullMessage().ToUtf8());
}

char* QRXErrorFullTextDupFormat(const QRX::CError& error, const char* pFormat, ...)
{
    QRX::CWideText full = error.GetFullMessage();
    if (pFormat != nullptr) {
        // FormatV writes at most kSuffixCapacity units, so a longer suffix is cut off.
        char szSuffix[kSuffixCapacity];
        va_list args;
        va_start(args, pFormat);
        QRX::detail::FormatV(szSuffix, kSuffixCapacity, pFormat, args);
        va_end(args);
        full += szSuffix;
    }
    return QRXStrDup(full.ToUtf8());
}

char16_t* QRXErrorFullTextDupFormatW(const QRX::CError& error, const char16_t* pFormat, ...)
{
    QRX::CWideText full = error.GetFullMessage();
    if (pFormat != nullptr) {
        char16_t szSuffix[kSuffixCapacity];
        va_list args;
        va_start(args, pFormat);
        QRX::detail::FormatV(szSuffix, kSuffixCapacity, pFormat, args);
        va_end(args);
        full += szSuffix;
    }
    return QRXWcsDup(full.c_str());
}
