#pragma once

#include <cstdint>

#include "runtime/error_codes.h"
#include "runtime/wide_text.h"

namespace QRX {

// The error value that toolkit methods return: a code, a message, and the static text naming the
// class and method that raised it. Contexts appended on the way up record where the error passed.
// Streams and pipeline nodes derive from it to carry their last error.
class [[nodiscard]] CError {
public:
    // Where an error passed on its way up: built on the stack, handed to AddContext, destroyed.
    class CContext {
    public:
        CContext(const char* pLocation, const CWideText& message);
        virtual ~CContext();

        const char* GetLocation() const { return m_pLocation; }
        const CWideText& GetMessage() const { return m_Message; }

    private:
        const char* m_pLocation;  // static text, not owned; null is taken as empty
        CWideText m_Message;
    };

    // Code 0, empty message, empty location.
    CError();
    // The location is a static text that outlives the value (never copied, never freed).
    CError(QRXError eCode, const char* pLocation, const CWideText& message);
    // The message is the calling thread's error text for the code (QRXThreadErrorText), decoded by
    // the narrow-text rule; the location is empty.
    explicit CError(QRXError eCode);

    // Store the code and location; the message becomes the narrow text decoded by the narrow-text
    // rule (null keeps the current message). The calling thread's error record gets the code and
    // the message itself as its text (null gives an empty text); '%' has no meaning there.
    void Set(QRXError eCode, const char* pLocation, const char* pMessage);
    // Store the code and location only; message and thread record are unchanged.
    void Set(QRXError eCode, const char* pLocation);
    // Store code, location and message; the thread record gets the code and the message's UTF-8.
    void Set(QRXError eCode, const char* pLocation, const CWideText& message);
    // As above; a null message is taken as empty.
    void Set(QRXError eCode, const char* pLocation, const char16_t* pMessage);

    // Appends "\r\nFrom location <location> : <message>" to the message. The code stays.
    CError& AddContext(const CContext& context);

    // "An error has occurred: Error <code>"<code's message>" " then, for a non-empty location,
    // " location "<location>" ", then the message (contexts included).
    CWideText GetFullMessage() const;

    // Writes the message through QRXLog with the given level and category.
    void Log(uint32_t nLevel, const char16_t* pCategory) const;

    QRXError GetCode() const { return m_eCode; }
    bool Failed() const { return m_eCode != QRX_ERROR_NONE; }
    const CWideText& GetMessage() const { return m_Message; }
    const char* GetLocation() const { return m_pLocation; }

private:
    QRXError m_eCode;
    CWideText m_Message;
    const char* m_pLocation;  // static text, never null
};

}  // namespace QRX

// Evaluates `expr`, a QRX::CError; when it failed, appends a context with `location` and `message`
// (anything a QRX::CWideText is built from) and returns the error from the enclosing function,
// which must return QRX::CError. A successful value is dropped. Use it wherever a callee's failure
// should travel up unchanged apart from the note of where it passed:
//
//     QRX_RETURN_IF_FAILED(m_pStream->Open(path), "QRX::JP2::CFile::Open", u"Opening the stream");
#define QRX_RETURN_IF_FAILED(expr, location, message)                              \
    do {                                                                           \
        ::QRX::CError qrxFailed_ = (expr);                                         \
        if (qrxFailed_.Failed()) {                                                 \
            qrxFailed_.AddContext(::QRX::CError::CContext((location), (message))); \
            return qrxFailed_;                                                     \
        }                                                                          \
    } while (false)

// The full text of an error in UTF-8, as a block from QRXStrDup; free it with QRXMemFree.
char* QRXErrorFullTextDup(const QRX::CError& error);
// As QRXErrorFullTextDup, followed directly by a suffix printed from a narrow format (Windows printf
// rules, at most 1023 characters kept). A null format adds no suffix.
char* QRXErrorFullTextDupFormat(const QRX::CError& error, const char* pFormat, ...);
// The wide form: the suffix comes from a wide format, and the copy is made by QRXWcsDup.
char16_t* QRXErrorFullTextDupFormatW(const QRX::CError& error, const char16_t* pFormat, ...);
