# The JP2 boxes parse XML with TinyXML (its STL interface) and compress NITF texts with zlib.
target_compile_definitions(qrx_jp2 PUBLIC TIXML_USE_STL)
target_link_libraries(qrx_jp2 PUBLIC tinyxml z)
