# The 'gtif' box keeps its keys in libgeotiff's store and looks coordinate systems up through PROJ.
find_path(QRX_VAV_GEOTIFF_INCLUDE_DIR geotiff.h PATH_SUFFIXES geotiff REQUIRED)
find_library(QRX_VAV_GEOTIFF_LIBRARY NAMES geotiff REQUIRED)
find_library(QRX_VAV_PROJ_LIBRARY NAMES proj REQUIRED)
target_include_directories(qrx_vav PRIVATE ${QRX_VAV_GEOTIFF_INCLUDE_DIR})
target_link_libraries(qrx_vav PUBLIC ${QRX_VAV_GEOTIFF_LIBRARY} ${QRX_VAV_PROJ_LIBRARY})
