// The format assembly of the test-only toolkit library: the fake image formats with the fake reader,
// in place of the real formats.

#include "tests/view/fake_files.h"
#include "tests/view/fake_reader.h"
#include "tools/kivvav/format_assembly.h"

void QRXAssembleFormats()
{
    (void)QRX::test::RegisterFakeFormats(QRX::test::FakeViewSide());
}
