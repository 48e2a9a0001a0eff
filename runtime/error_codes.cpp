/*
 * Maps each error code to two static texts, a short message and a printf-style format, kept in one
 * constant table where a row's position is its code. QRXErrorMessage and ErrorFormat both go
 * through TextsOf, which sends any code outside the valid range to the invalid-code row, so a bad
 * code still yields readable text instead of a read past the array. ErrorMessageEntry and
 * ErrorFormatEntry take a raw row index instead: they reach the closing rows and return null
 * beyond either end. A new code needs its row at exactly that index.
 */
#include "runtime/error_codes.h"

namespace {

// One row of the table. Both pointers refer to string literals with static storage, and the
// lookups hand them straight back, so the results are neither owned nor freed and stay valid for
// the life of the program.
struct ErrorTexts {
    // The short title of the code: QRXErrorMessage returns it, and GetFullMessage puts it between
    // quotes. For example, code 2 yields "File open failed".
    const char* pMessage;
    // A printf-style template for a fuller message. Its %s and %d conversions are left for the
    // caller to fill, and their number varies by row: none for code 0, two %s for code 2, two %d
    // for code 59. Many rows simply repeat the message.
    const char* pFormat;
};

// Indexed by code. Entries 122 and 123 close the table; no lookup by code reaches them.
constexpr ErrorTexts kErrorTexts[QRX::detail::kErrorTableSize] = {
    /*   0 */ {"No Error", "No error"},
    /*   1 */ {"Queue node creation failed", "Queue node creation failed"},
    /*   2 */ {"File open failed", "Could not open file \"%s\" %s"},
    /*   3 */ {"Reserved error 3", "Reserved error 3"},
    /*   4 */ {"Reserved error 4", "Reserved error 4"},
    /*   5 */ {"Not enough memory for new file", "Not enough memory for new file"},
    /*   6 */ {"Reserved error 6", "Reserved error 6"},
    /*   7 */ {"Detected duplicate open from net layer", "Detected duplicate open from net layer"},
    /*   8 */ {"Packet request type not yet implemented", "Packet request type not yet implemented %d"},
    /*   9 */ {"Packet type is illegal", "Packet type is illegal %d"},
    /*  10 */ {"Client closed while requests outstanding", "Client closed while requests outstanding"},
    /*  11 */ {"Client UID unknown", "Client UID unknown"},
    /*  12 */ {"Could not create new client", "Could not create new client %s"},
    /*  13 */ {"Could not resolve address", "Could not resolve address %s"},
    /*  14 */ {"Could not connect to host", "Could not connect to host %s"},
    /*  15 */ {"Receive timeout", "Receive timeout"},
    /*  16 */ {"Error sending header", "Error sending header %s"},
    /*  17 */ {"Error receiving header", "Error receiving header %s"},
    /*  18 */ {"Error sending packet", "Error sending packet"},
    /*  19 */ {"Error receiving packet", "Error receiving packet"},
    /*  20 */ {"401 Unauthorised", "401 Unauthorised"},
    /*  21 */ {"403 Forbidden", "403 Forbidden"},
    /*  22 */ {"404 Not found", "404 Not found"},
    /*  23 */ {"Your HTTP proxy requires authentication",
               "Your HTTP proxy requires authentication,\nthis is presently unsupported"},
    /*  24 */ {"Unexpected HTTP response", "Unexpected HTTP response %s"},
    /*  25 */ {"Bad HTTP response", "Bad HTTP response %s"},
    /*  26 */ {"Already connected", "Already connected"},
    /*  27 */ {"The connection is invalid", "The connection is invalid"},
    /*  28 */ {"Windows sockets failure", "Windows sockets failure %s"},
    /*  29 */ {"Symbology error", "Symbology error"},
    /*  30 */ {"Could not open database", "Could not open database"},
    /*  31 */ {"Could not execute the requested query on database",
               "Could not execute the requested query on database"},
    /*  32 */ {"SQL statement could not be executed", "SQL statement could not be executed"},
    /*  33 */ {"Open symbol layer failed", "Open symbol layer failed"},
    /*  34 */ {"The database is not open", "The database is not open"},
    /*  35 */ {"This type of quad tree is not supported", "This type of quad tree is not supported"},
    /*  36 */ {"Invalid local user key name specified", "Invalid local user key name specified %s"},
    /*  37 */ {"Invalid local machine key name specified", "Invalid local machine key name specified %s"},
    /*  38 */ {"Failed to open registry key", "Failed to open registry key %s"},
    /*  39 */ {"Registry query failed", "Registry query failed %s"},
    /*  40 */ {"Type mismatch in registry variable", "Type mismatch in registry variable"},
    /*  41 */ {"Invalid arguments passed to function", "Invalid arguments passed to function %s"},
    /*  42 */ {"VAV error", "VAV error %s"},
    /*  43 */ {"Server error", "Server error %s"},
    /*  44 */ {"Unknown error", "Unknown error %s"},
    /*  45 */ {"Extent conversion failed", "Extent conversion failed"},
    /*  46 */ {"Could not allocate enough memory", "Could not allocate enough memory %s"},
    /*  47 */ {"An invalid parameter was used", "An invalid parameter was used %s"},
    /*  48 */ {"Could not perform Read/Write on file", "Could not perform Read/Write on file %s"},
    /*  49 */ {"Could not open compression task", "Could not open compression task %s"},
    /*  50 */ {"Could not perform compression", "Could not perform compression %s"},
    /*  51 */ {"Trying to generate too many output lines", "Trying to generate too many output lines"},
    /*  52 */ {"User cancelled compression", "User cancelled compression"},
    /*  53 */ {"Could not read line from input image file", "Could not read line from input image file"},
    /*  54 */ {"Input image size exceeded for this version", "Input image size exceeded for this version"},
    /*  55 */ {"Parameter not matched for corresponding compresion version",
               "Parameter not matched for corresponding compresion version %s"},
    /*  56 */ {"Specified image region is outside image area", "Specified image region is outside image area"},
    /*  57 */ {"Supersampling not supported", "Supersampling not supported"},
    /*  58 */ {"Specified image region has a zero width or height",
               "Specified image region has a zero width or height"},
    /*  59 */ {"More bands specified than exist in this file",
               "More bands specified than exist (%d) in this file (%d)"},
    /*  60 */ {"An invalid band number has been specified", "An invalid band number has been specified %s"},
    /*  61 */ {"Input image size is too small to compress", "Input image size is too small to compress"},
    /*  62 */ {"The ZOVO client version is incompatible with this server",
               "The ZOVO client version (%s) is incompatible with this server (%s)"},
    /*  63 */ {"Windows Internet Client error", "Windows Internet Client error %s"},
    /*  64 */ {"Could not load wininet.dll", "Could not load wininet.dll %s"},
    /*  65 */ {"Invalid SetView parameters or SetView not called.",
               "Invalid SetView parameters or SetView not called."},
    /*  66 */ {"There is no open VAV file.", "There is no open VAV file."},
    /*  67 */ {"Class does not implement VAVProgressiveDisplay interface.",
               "Class does not implement VAVProgressiveDisplay interface."},
    /*  68 */ {"Incompatible coordinate systems", "Incompatible coordinate systems"},
    /*  69 */ {"Incompatible coordinate datum types", "Incompatible coordinate datum types"},
    /*  70 */ {"Incompatible coordinate projection types", "Incompatible coordinate projection types"},
    /*  71 */ {"Incompatible coordinate units types", "Incompatible coordinate units types"},
    /*  72 */ {"Non-linear coordinate systems not supported", "Non-linear coordinate systems not supported"},
    /*  73 */ {"GDT Error", "GDT Error : %s"},
    /*  74 */ {"Zero length packet", "Zero length packet : %s"},
    /*  75 */ {"Must use Japanese version of the Sorrel SDK", "Must use Japanese version of the Sorrel SDK"},
    /*  76 */ {"Loss of connection to server", "Lost of connection to server : %s"},
    /*  77 */ {"QRXGdt coordinate conversion failed", "QRXGdt coordinate conversion failed : %s"},
    /*  78 */ {"Failed to open metabase", "Failed to open metabase : %s"},
    /*  79 */ {"Failed to get value from metabase", "Failed to get value from metabase : %s"},
    /*  80 */ {"Timeout sending header", "Timeout sending header : %s"},
    /*  81 */ {"Java JNI error", "Java JNI error : %s"},
    /*  82 */ {"No data source passed", "No data source passed"},
    /*  83 */ {"Could not resolve address of Symbol Server Extension",
               "Could not resolve address of Symbol Server Extension"},
    /*  84 */ {"Invalid QRXError value!", "Invalid QRXError value!"},
    /*  85 */ {"End Of File reached", "End Of File reached : %s"},
    /*  86 */ {"File not found", "File not found : %s"},
    /*  87 */ {"File is invalid or corrupt", "File is invalid or corrupt : %s"},
    /*  88 */ {"Attempted to read, write or seek past file limits",
               "Attempted to read, write or seek past file limits : %s"},
    /*  89 */ {"Permissions not available to access file", "Permissions not available to access file : %s"},
    /*  90 */ {"File open error", "File open error : %s"},
    /*  91 */ {"File close error", "File close error : %s"},
    /*  92 */ {"File IO error", "File IO error : %s"},
    /*  93 */ {"Illegal World Coordinates", "Illegal World Coordinates : %s"},
    /*  94 */ {"Image projection doesn't match controlling layer",
               "Image projection doesn't match controlling layer : %s"},
    /*  95 */ {"Unknown map projection", "Unknown map projection: %s"},
    /*  96 */ {"Unknown datum", "Unknown datum: %s"},
    /*  97 */ {"User specified Geographic Projection Database data server failed",
               "User specified Geographic Projection Database data server failed while loading %s.  "
               "Please check your network connection and if the problem persists contact the website administrator."},
    /*  98 */ {"Remote Geographic Projection Database file downloading has been disabled and no Geographic Projection Database data is locally available",
               "Remote Geographic Projection Database file downloading has been disabled and no "
               "Geographic Projection Database data is locally available"},
    /*  99 */ {"Invalid transform mode", "Invalid transform mode: %s"},
    /* 100 */ {"coordinate to be transformed is out of bounds", "coordinate to be transformed is out of bounds: %s"},
    /* 101 */ {"Layer already exists with this layer name", "Layer already exists with this name : %s"},
    /* 102 */ {"Layer does not contain this parameter", "Layer does not contain this parameter : %s"},
    /* 103 */ {"Failed to create pipe", "Failed to create pipe : %s"},
    /* 104 */ {"Directory already exists", "Directory already exists : %s"},
    /* 105 */ {"The path was not found", "The path was not found : %s"},
    /* 106 */ {"The read was cancelled", "The read was cancelled"},
    /* 107 */ {"Error reading georeferencing data from JPEG 2000 file",
               "Error reading georeferencing data from JPEG 2000 file: %s"},
    /* 108 */ {"Error writing georeferencing data to JPEG 2000 file",
               "Error writing georeferencing data to JPEG 2000 file: %s"},
    /* 109 */ {"JPEG 2000 file is not or should not be georeferenced",
               "JPEG 2000 file is not or should not be georeferenced: %s"},
    /* 110 */ {"View size is limited to the set values (or default 6000x6000) or 64 high in progressive mode",
               "View size is limited to the set values (or default 6000x6000) or 64 high in progressive mode"},
    /* 111 */ {"Failed to set datum shifts.", "Failed to set datum shifts."},
    /* 112 */ {"Failed to get datum shifts.", "Failed to get datum shifts."},
    /* 113 */ {"Projection string is too big.", "Projection string is too big."},
    /* 114 */ {"Unsupported OTDF verion number.", "Unsupported OTDF verion number."},
    /* 115 */ {"ZOVO Connection is using polling mode.", "ZOVO Connection is using polling mode."},
    /* 116 */ {"User has insufficient privilege for some special file operations.",
               "User has insufficient privilege for some special file operations."},
    /* 117 */ {"Insufficient filesystem space.", "Insufficient filesystem space."},
    /* 118 */ {"WMS service is invalid.", "WMS service is invalid."},
    /* 119 */ {"The temporal extents can not be matched.", "The temporal extents can not be matched."},
    /* 120 */ {"The file type or version is not supported to allow the operation.",
               "The file type or version is not supported to allow the operation."},
    /* 121 */ {"No value", "No value"},
    /* 122 */ {"Max QRXError enum value!", "Max QRXError enum value!"},
    /* 123 */ {"", ""},
};

// Codes outside the valid range read the "invalid value" entry instead of indexing past the table.
const ErrorTexts& TextsOf(QRXError eCode)
{
    // The code is compared as a signed 32-bit number, so a value below QRX_ERROR_NONE fails the
    // lower bound.
    const int32_t nCode = static_cast<int32_t>(eCode);
    // The upper bound is exclusive: a code equal to QRX_ERROR_MAX_ENUM_VALUE counts as invalid
    // just as a negative one does.
    const bool bValid = nCode >= QRX_ERROR_NONE && nCode < QRX_ERROR_MAX_ENUM_VALUE;
    // Worked trace: code 2 passes both bounds and reads row 2, giving "File open failed". Code -1
    // fails the lower bound and reads the row at QRX_ERROR_INVALID_CODE, the same row that any
    // code at or above QRX_ERROR_MAX_ENUM_VALUE gets. The result is a reference into the constexpr
    // table, so it never dangles.
    return kErrorTexts[bValid ? nCode : QRX_ERROR_INVALID_CODE];
}

}  // namespace

// The public lookup of the short title. It never returns null, because TextsOf gives a table row
// for any input and every row holds a literal.
const char* QRXErrorMessage(QRXError eCode)
{
    return TextsOf(eCode).pMessage;
}

namespace QRX::detail {

// The format template for a code, clamped in the same way as QRXErrorMessage, so a code out of
// range gets the template of the invalid-code row rather than null.
const char* ErrorFormat(QRXError eCode)
{
    return TextsOf(eCode).pFormat;
}

// Raw access by row position rather than by code. It accepts 0 up to kErrorTableSize - 1,
// including the closing rows that TextsOf never returns. Anything else gives null instead of being
// clamped. For example, -1 gives null here, while QRXErrorMessage on the same value gives the
// invalid-code text, so a loop from 0 can stop at the first null.
const char* ErrorMessageEntry(int32_t nIndex)
{
    // kErrorTableSize is both the array bound and the limit of this check, so the two cannot
    // disagree about the table's length.
    return nIndex >= 0 && nIndex < kErrorTableSize ? kErrorTexts[nIndex].pMessage : nullptr;
}

// The format-column counterpart of ErrorMessageEntry, with the same bounds and the same null
// outside them.
const char* ErrorFormatEntry(int32_t nIndex)
{
    // Index 0 gives "No error", a template with no conversions to fill.
    return nIndex >= 0 && nIndex < kErrorTableSize ? kErrorTexts[nIndex].pFormat : nullptr;
}

}  // namespace QRX::detail
