#pragma once

// Reading and writing the registration of a closed VAV file by name (units, cell sizes, origin, datum
// and projection). Version 2 files keep it in a fixed block of the header, written in place; version 3
// files in their 'gtif' box. Every write goes through a rollback journal or a whole rewrite, so a
// failure or a kill leaves the file whole: old or new.

#include <cstdint>

#include "runtime/error.h"
#include "runtime/wide_text.h"
#include "view/metadata_records.h"

namespace QRX::VAV {

// A new record (QRXmetaFreeEditInfo) with the file's registration and whether its block table is held
// packed. 47 and no record for a name that does not open as a VAV file with a level tree.
CError ReadEditInfo(const CWideText& name, QRXEditInfo** ppInfo);

// Writes the registration block of a version 2 file in place; then, when the file's block table is
// packed and the record asks for a plain one, rewrites the file with the plain table (a whole rewrite
// in the file's own directory, committed separately: a cancelled or failed conversion leaves the new
// registration and the packed table). The progress callback gets (new size, bytes written); the
// cancel callback is asked after every chunk. 47 for a null record; 120 for versions 0 and 1 (no
// registration block), before anything is written; 48 without room for the copy, on a failed read or
// write, or when cancelled with data left; 46 without memory for the buffer.
CError EditWriteInfoV2(const CWideText& name, const QRXEditInfo* pInfo, QRXEditProgressCallback pfnProgress,
                       QRXEditCancelCallback pfnCancel, void* pValue);

// Writes the registration into the 'gtif' box of a version 3 file, in place or moved to the end; the
// RAW default turns the box into free space; the file's own registration writes nothing. 47 for a
// null record; 120 when the name holds no version 3 VAV file; the open's error.
CError EditWriteInfoV3(const CWideText& name, const QRXEditInfo* pInfo);

// The editor of the version: above 2 EditWriteInfoV3, else EditWriteInfoV2.
CError EditWriteInfo(const CWideText& name, const QRXEditInfo& info, uint32_t nVersion,
                     QRXEditProgressCallback pfnProgress, QRXEditCancelCallback pfnCancel, void* pValue);

}  // namespace QRX::VAV
