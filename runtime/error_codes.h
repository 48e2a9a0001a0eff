#pragma once

#include <cstdint>

// The toolkit's error codes. 0 is success; valid codes run from 0 to 121. Every code has a short
// message and a printf format (narrow, Windows printf rules) from which the detailed per-thread
// error text is built. The comment on each enumerator is its message text.
enum QRXError : int32_t {
    QRX_ERROR_NONE = 0,  // No Error
    QRX_ERROR_QUEUE_NODE_CREATION = 1,  // Queue node creation failed
    QRX_ERROR_FILE_OPEN_FAILED = 2,  // File open failed
    QRX_ERROR_RESERVED_3 = 3,  // Reserved error 3
    QRX_ERROR_RESERVED_4 = 4,  // Reserved error 4
    QRX_ERROR_FILE_NO_MEMORY = 5,  // Not enough memory for new file
    QRX_ERROR_RESERVED_6 = 6,  // Reserved error 6
    QRX_ERROR_NET_DUPLICATE_OPEN = 7,  // Detected duplicate open from net layer
    QRX_ERROR_NET_PACKET_REQUEST_NOT_IMPLEMENTED = 8,  // Packet request type not yet implemented
    QRX_ERROR_NET_ILLEGAL_PACKET_TYPE = 9,  // Packet type is illegal
    QRX_ERROR_NET_CLIENT_CLOSED_WITH_REQUESTS = 10,  // Client closed while requests outstanding
    QRX_ERROR_NET_CLIENT_UID_UNKNOWN = 11,  // Client UID unknown
    QRX_ERROR_NET_CLIENT_CREATION = 12,  // Could not create new client
    QRX_ERROR_NET_RESOLVE_ADDRESS = 13,  // Could not resolve address
    QRX_ERROR_NET_CONNECT_TO_HOST = 14,  // Could not connect to host
    QRX_ERROR_NET_RECEIVE_TIMEOUT = 15,  // Receive timeout
    QRX_ERROR_NET_SEND_HEADER = 16,  // Error sending header
    QRX_ERROR_NET_RECEIVE_HEADER = 17,  // Error receiving header
    QRX_ERROR_NET_SEND_PACKET = 18,  // Error sending packet
    QRX_ERROR_NET_RECEIVE_PACKET = 19,  // Error receiving packet
    QRX_ERROR_HTTP_UNAUTHORISED = 20,  // 401 Unauthorised
    QRX_ERROR_HTTP_FORBIDDEN = 21,  // 403 Forbidden
    QRX_ERROR_HTTP_NOT_FOUND = 22,  // 404 Not found
    QRX_ERROR_HTTP_PROXY_AUTHENTICATION = 23,  // Your HTTP proxy requires authentication
    QRX_ERROR_HTTP_UNEXPECTED_RESPONSE = 24,  // Unexpected HTTP response
    QRX_ERROR_HTTP_BAD_RESPONSE = 25,  // Bad HTTP response
    QRX_ERROR_NET_ALREADY_CONNECTED = 26,  // Already connected
    QRX_ERROR_NET_INVALID_CONNECTION = 27,  // The connection is invalid
    QRX_ERROR_NET_SOCKETS_FAILURE = 28,  // Windows sockets failure
    QRX_ERROR_SYMBOLOGY = 29,  // Symbology error
    QRX_ERROR_DATABASE_OPEN = 30,  // Could not open database
    QRX_ERROR_DATABASE_QUERY = 31,  // Could not execute the requested query on database
    QRX_ERROR_SQL_STATEMENT = 32,  // SQL statement could not be executed
    QRX_ERROR_SYMBOL_LAYER_OPEN = 33,  // Open symbol layer failed
    QRX_ERROR_DATABASE_NOT_OPEN = 34,  // The database is not open
    QRX_ERROR_QUAD_TREE_UNSUPPORTED = 35,  // This type of quad tree is not supported
    QRX_ERROR_INVALID_LOCAL_USER_KEY = 36,  // Invalid local user key name specified
    QRX_ERROR_INVALID_LOCAL_MACHINE_KEY = 37,  // Invalid local machine key name specified
    QRX_ERROR_REGISTRY_KEY_OPEN = 38,  // Failed to open registry key
    QRX_ERROR_REGISTRY_QUERY = 39,  // Registry query failed
    QRX_ERROR_REGISTRY_TYPE_MISMATCH = 40,  // Type mismatch in registry variable
    QRX_ERROR_INVALID_ARGUMENTS = 41,  // Invalid arguments passed to function
    QRX_ERROR_VAV = 42,  // VAV error
    QRX_ERROR_SERVER = 43,  // Server error
    QRX_ERROR_UNKNOWN = 44,  // Unknown error
    QRX_ERROR_EXTENT_CONVERSION = 45,  // Extent conversion failed
    QRX_ERROR_OUT_OF_MEMORY = 46,  // Could not allocate enough memory
    QRX_ERROR_INVALID_PARAMETER = 47,  // An invalid parameter was used
    QRX_ERROR_FILE_READ_WRITE = 48,  // Could not perform Read/Write on file
    QRX_ERROR_COMPRESSION_OPEN = 49,  // Could not open compression task
    QRX_ERROR_COMPRESSION = 50,  // Could not perform compression
    QRX_ERROR_TOO_MANY_OUTPUT_LINES = 51,  // Trying to generate too many output lines
    QRX_ERROR_COMPRESSION_CANCELLED = 52,  // User cancelled compression
    QRX_ERROR_INPUT_LINE_READ = 53,  // Could not read line from input image file
    QRX_ERROR_INPUT_SIZE_EXCEEDED = 54,  // Input image size exceeded for this version
    QRX_ERROR_VERSION_PARAMETER_MISMATCH = 55,  // Parameter not matched for corresponding compresion version
    QRX_ERROR_REGION_OUTSIDE_IMAGE = 56,  // Specified image region is outside image area
    QRX_ERROR_SUPERSAMPLING_UNSUPPORTED = 57,  // Supersampling not supported
    QRX_ERROR_REGION_EMPTY = 58,  // Specified image region has a zero width or height
    QRX_ERROR_TOO_MANY_BANDS = 59,  // More bands specified than exist in this file
    QRX_ERROR_INVALID_BAND = 60,  // An invalid band number has been specified
    QRX_ERROR_INPUT_TOO_SMALL = 61,  // Input image size is too small to compress
    QRX_ERROR_ZOVO_VERSION_INCOMPATIBLE = 62,  // The ZOVO client version is incompatible with this server
    QRX_ERROR_INTERNET_CLIENT = 63,  // Windows Internet Client error
    QRX_ERROR_INTERNET_LIBRARY_LOAD = 64,  // Could not load wininet.dll
    QRX_ERROR_INVALID_SET_VIEW = 65,  // Invalid SetView parameters or SetView not called.
    QRX_ERROR_NO_OPEN_VAV_FILE = 66,  // There is no open VAV file.
    QRX_ERROR_NO_PROGRESSIVE_DISPLAY = 67,  // Class does not implement VAVProgressiveDisplay interface.
    QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS = 68,  // Incompatible coordinate systems
    QRX_ERROR_INCOMPATIBLE_DATUM = 69,  // Incompatible coordinate datum types
    QRX_ERROR_INCOMPATIBLE_PROJECTION = 70,  // Incompatible coordinate projection types
    QRX_ERROR_INCOMPATIBLE_UNITS = 71,  // Incompatible coordinate units types
    QRX_ERROR_NONLINEAR_COORDINATES = 72,  // Non-linear coordinate systems not supported
    QRX_ERROR_GDT = 73,  // GDT Error
    QRX_ERROR_NET_ZERO_LENGTH_PACKET = 74,  // Zero length packet
    QRX_ERROR_JAPANESE_VERSION_REQUIRED = 75,  // Must use Japanese version of the Sorrel SDK
    QRX_ERROR_NET_CONNECTION_LOST = 76,  // Loss of connection to server
    QRX_ERROR_GDT_CONVERSION = 77,  // QRXGdt coordinate conversion failed
    QRX_ERROR_METABASE_OPEN = 78,  // Failed to open metabase
    QRX_ERROR_METABASE_VALUE = 79,  // Failed to get value from metabase
    QRX_ERROR_NET_SEND_HEADER_TIMEOUT = 80,  // Timeout sending header
    QRX_ERROR_JNI = 81,  // Java JNI error
    QRX_ERROR_NO_DATA_SOURCE = 82,  // No data source passed
    QRX_ERROR_SYMBOL_SERVER_ADDRESS = 83,  // Could not resolve address of Symbol Server Extension
    QRX_ERROR_INVALID_CODE = 84,  // Invalid QRXError value!
    QRX_ERROR_END_OF_FILE = 85,  // End Of File reached
    QRX_ERROR_FILE_NOT_FOUND = 86,  // File not found
    QRX_ERROR_FILE_INVALID = 87,  // File is invalid or corrupt
    QRX_ERROR_FILE_OUT_OF_BOUNDS = 88,  // Attempted to read, write or seek past file limits
    QRX_ERROR_FILE_PERMISSION = 89,  // Permissions not available to access file
    QRX_ERROR_FILE_OPEN_ERROR = 90,  // File open error
    QRX_ERROR_FILE_CLOSE_ERROR = 91,  // File close error
    QRX_ERROR_FILE_IO_ERROR = 92,  // File IO error
    QRX_ERROR_ILLEGAL_WORLD_COORDINATES = 93,  // Illegal World Coordinates
    QRX_ERROR_PROJECTION_MISMATCH = 94,  // Image projection doesn't match controlling layer
    QRX_ERROR_UNKNOWN_PROJECTION = 95,  // Unknown map projection
    QRX_ERROR_UNKNOWN_DATUM = 96,  // Unknown datum
    QRX_ERROR_GPD_SERVER = 97,  // User specified Geographic Projection Database data server failed
    QRX_ERROR_GPD_UNAVAILABLE = 98,  // Remote Geographic Projection Database file downloading has been disabled and no Geographic Projection Database data is locally available
    QRX_ERROR_INVALID_TRANSFORM_MODE = 99,  // Invalid transform mode
    QRX_ERROR_COORDINATE_OUT_OF_BOUNDS = 100,  // coordinate to be transformed is out of bounds
    QRX_ERROR_LAYER_EXISTS = 101,  // Layer already exists with this layer name
    QRX_ERROR_LAYER_PARAMETER_MISSING = 102,  // Layer does not contain this parameter
    QRX_ERROR_PIPE_CREATION = 103,  // Failed to create pipe
    QRX_ERROR_DIRECTORY_EXISTS = 104,  // Directory already exists
    QRX_ERROR_PATH_NOT_FOUND = 105,  // The path was not found
    QRX_ERROR_READ_CANCELLED = 106,  // The read was cancelled
    QRX_ERROR_GEOREFERENCE_READ = 107,  // Error reading georeferencing data from JPEG 2000 file
    QRX_ERROR_GEOREFERENCE_WRITE = 108,  // Error writing georeferencing data to JPEG 2000 file
    QRX_ERROR_GEOREFERENCE_NOT_ALLOWED = 109,  // JPEG 2000 file is not or should not be georeferenced
    QRX_ERROR_VIEW_SIZE_LIMIT = 110,  // View size is limited to the set values (or default 6000x6000) or 64 high in progressive mode
    QRX_ERROR_SET_DATUM_SHIFTS = 111,  // Failed to set datum shifts.
    QRX_ERROR_GET_DATUM_SHIFTS = 112,  // Failed to get datum shifts.
    QRX_ERROR_PROJECTION_STRING_TOO_BIG = 113,  // Projection string is too big.
    QRX_ERROR_OTDF_VERSION_UNSUPPORTED = 114,  // Unsupported OTDF verion number.
    QRX_ERROR_ZOVO_POLLING_MODE = 115,  // ZOVO Connection is using polling mode.
    QRX_ERROR_INSUFFICIENT_PRIVILEGE = 116,  // User has insufficient privilege for some special file operations.
    QRX_ERROR_INSUFFICIENT_SPACE = 117,  // Insufficient filesystem space.
    QRX_ERROR_INVALID_WMS_SERVICE = 118,  // WMS service is invalid.
    QRX_ERROR_TEMPORAL_EXTENTS_MISMATCH = 119,  // The temporal extents can not be matched.
    QRX_ERROR_UNSUPPORTED_FILE_TYPE = 120,  // The file type or version is not supported to allow the operation.
    QRX_ERROR_NO_VALUE = 121,  // No value
    QRX_ERROR_MAX_ENUM_VALUE = 122,  // Not a code: one past the last valid code
};

// The message text of a code. A code outside 0..121 reads the text of QRX_ERROR_INVALID_CODE
// ("Invalid QRXError value!"), so any value is safe to pass.
const char* QRXErrorMessage(QRXError eCode);

namespace QRX::detail {

// Number of entries in each text table: the valid codes, the end marker and one empty entry.
inline constexpr int32_t kErrorTableSize = 124;

// The printf format of a code (narrow, Windows printf rules); out-of-range codes as QRXErrorMessage.
const char* ErrorFormat(QRXError eCode);

// Raw table access for tests and tools: entries 0..123, including the two end entries that no
// lookup by code reaches. Null for an index outside the table.
const char* ErrorMessageEntry(int32_t nIndex);
const char* ErrorFormatEntry(int32_t nIndex);

}  // namespace QRX::detail
