# The colour node converts embedded ICC profiles through Little CMS 2 (liblcms2-dev).
find_library(QRX_LCMS2_LIBRARY lcms2 REQUIRED)
find_path(QRX_LCMS2_INCLUDE lcms2.h REQUIRED)
target_include_directories(qrx_jpc PUBLIC ${QRX_LCMS2_INCLUDE})
target_link_libraries(qrx_jpc PUBLIC ${QRX_LCMS2_LIBRARY})
# The YCbCr node rounds to nearest whatever mode its caller left, so its unit sets and reads the mode.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/pipeline/colour.cpp PROPERTIES COMPILE_OPTIONS
                            -frounding-math)
