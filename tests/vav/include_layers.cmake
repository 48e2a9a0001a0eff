# The check that keeps vav/'s folders in their direction, run over small trees that break it: each
# case must fail with the message that names the fault.
set(fixtures ${CMAKE_CURRENT_LIST_DIR}/support/include_layers)
foreach(case
    "upward|upward/low/below.cpp: #include \"upward/high/above.h\" \\(upward/low/ may include only low\\)"
    "relative|relative/low/below.cpp: #include \"\\.\\./high/above.h\" \\(includes are written from the source root\\)"
    "unruled|unruled/stray/loose.cpp: unruled/stray/ has no rule")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 folder)
  list(GET parts 1 expected)
  add_test(NAME vav.include_layers_refuse_${folder}
    COMMAND ${CMAKE_COMMAND} -DROOT=${fixtures} -DFOLDER=${folder} "-DRULES=low:|high:low"
            -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/include_layers_${folder}.stamp
            -P ${PROJECT_SOURCE_DIR}/cmake/check_include_layers.cmake)
  set_tests_properties(vav.include_layers_refuse_${folder} PROPERTIES LABELS vav PASS_REGULAR_EXPRESSION "${expected}")
endforeach()
