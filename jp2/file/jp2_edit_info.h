#pragma once

// The registration of a closed JPEG 2000 file by name: read as an editing record, and written by
// rewriting the file's georeferencing boxes (never in place: see CFile::RewriteGeoreferenceBoxes).

#include "runtime/error.h"
#include "runtime/wide_text.h"
#include "view/metadata_records.h"

namespace QRX::JP2 {

// A new record (QRXmetaFreeEditInfo) with the file's units, cell sizes, origin, datum and projection.
// The open's error when the name does not open; 46 without memory for the record; 0 with the out
// record untouched when the name holds a file of another kind.
CError ReadEditInfo(const CWideText& name, QRXEditInfo** ppInfo);

// Opens the file for reading and writing and rewrites its georeferencing boxes for the record. The
// open's error, or the rewrite's; 0 without a change when the name holds a file of another kind.
CError EditWriteInfo(const CWideText& name, const QRXEditInfo& info);

}  // namespace QRX::JP2
