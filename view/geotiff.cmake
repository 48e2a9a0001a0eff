# Start-up installs the toolkit's CSV file-name hook in libgeotiff.
find_path(QRX_GEOTIFF_INCLUDE_DIR cpl_serv.h PATH_SUFFIXES geotiff REQUIRED)
find_library(QRX_GEOTIFF_LIBRARY NAMES geotiff REQUIRED)
target_include_directories(qrx_view PRIVATE ${QRX_GEOTIFF_INCLUDE_DIR})
target_link_libraries(qrx_view PUBLIC ${QRX_GEOTIFF_LIBRARY})
