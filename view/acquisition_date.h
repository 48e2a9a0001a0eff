#pragma once

#include "runtime/error_codes.h"

struct QRXFileMetaData;
struct QRXFileInfo;

namespace QRX::detail {

// The check every file class makes before it takes a metadata record. A record without an
// AcquisitionDate passes (0). Otherwise the text must contain a year-month-day date (yyyy-mm-dd
// anywhere in it; the first one counts), else 47 with ": Wrong date format when setting
// AcquisitionDate."; a month outside 1 to 12 or a day outside the month (Gregorian leap years) gives
// 47 with ": Invalid date when setting AcquisitionDate.". The texts go to the calling thread's error
// record. A null record passes.
[[nodiscard]] QRXError ValidateAcquisitionDate(const QRXFileMetaData* pMetaData);

// The setters' whole step: the check above, then the information record's metadata is replaced by a
// copy of the record (the old one freed). A null record changes nothing (0); a refused record, or one
// that cannot be copied (46), leaves the old metadata.
[[nodiscard]] QRXError TakeFileMetaData(QRXFileInfo& info, const QRXFileMetaData* pMetaData);

}  // namespace QRX::detail
