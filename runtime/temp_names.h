#pragma once

// The temporary directory and unique temporary names. Names are tested with lstat, so a dangling link
// counts as taken; a name that is free now may still be taken before the caller creates it, so
// callers create files from these names with the create-new flag (8), which refuses an existing name.

#include <cstdint>

#include "runtime/error_codes.h"
#include "runtime/wide_text.h"

// Configures the temporary directory (a copy is kept; null or empty clears the setting). The wide
// form returns the stored copy, valid until the next call of a setter.
void QRXSetTempDir(const char* pszDirectory);
const char16_t* QRXSetTempDirW(const char16_t* pwszDirectory);

// The configured directory, else $TMPDIR, else the system's default, without a trailing '/' (the
// root itself stays "/"). A copy from the toolkit's allocator (free with QRXMemFree); null only when
// memory runs out.
char* QRXGetTempDir();
char16_t* QRXGetTempDirW();

// A name for a file that does not exist yet, in the directory (the temporary directory when null or
// empty), starting with the prefix ("QRX" when null). The wide form ends with the extension (".tmp"
// when null) and is "<dir>/<prefix><hex><hex><pid><address><extension>"; the narrow form is
// "<dir>/<prefix>" followed by six letters or digits and the extension (nothing when null). A copy
// to free with QRXMemFree; null when no free name is found.
char* QRXGetTempFileName(const char* pszDirectory, const char* pszPrefix, const char* pszExtension);
char16_t* QRXGetTempFileNameW(const char16_t* pwszDirectory, const char16_t* pwszPrefix, const char* pszExtension);

// Creates a new directory (mode 0700) with a unique name in the base directory (the temporary
// directory when null or empty), its name starting with the last component of templatePath, and
// writes its path into the buffer (nBufferSize characters, of which the path and its terminator may
// use nBufferSize - 1). An existing directory is never accepted. 0; 47 when the name would not fit
// (nothing is created); 105 when the base directory is missing; 44 when every candidate exists or
// the directory cannot be made.
QRXError QRXMakeTempDirW(char16_t* pwszBuffer, uint32_t nBufferSize, const char16_t* pwszBaseDirectory,
                         const QRX::CWideText& templatePath);

namespace QRX::detail {

// Test hook: while a seed is set, every call draws the same random parts, so that a test can make a
// candidate name exist beforehand. Null restores the clock seed.
void SetTempNameSeed(const uint32_t* pnSeed);

}  // namespace QRX::detail
