# The edit journal checks its records with zlib's CRC-32.
find_package(ZLIB REQUIRED)
target_link_libraries(qrx_runtime PUBLIC ZLIB::ZLIB)
