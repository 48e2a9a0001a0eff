# The fake view reader joins the fake file classes (tests/view/fake_files.cmake, included before this).
if(TARGET qrx_view_fakes)
  target_sources(qrx_view_fakes PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_reader.cpp)
endif()
