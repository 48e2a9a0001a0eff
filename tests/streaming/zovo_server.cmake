# The loopback image server's own tests read VAV fixtures and the committed sample.
foreach(program streaming_tests streaming_mt_tests)
  if(TARGET ${program})
    target_link_libraries(${program} PRIVATE qrx_zovo_server_client qrx_vav_fixture_writer)
    target_compile_definitions(${program} PRIVATE QRX_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
  endif()
endforeach()
