# Wiring of the fault-manager tests: the log library and SQLite for the tests
# that write logs themselves, and the build paths of the log library and of
# its broken variants for the tests that load them through the simulated host.
find_package(SQLite3 REQUIRED)
foreach(t test_fmdlog test_fma test_rasdb test_rashost test_untrusted_log)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE fmd_log SQLite::SQLite3)
    add_dependencies(${t} fmd_log_noerrmsg)
    target_compile_definitions(${t} PRIVATE
      FMDLOG_LIB="$<TARGET_FILE:fmd_log>"
      FMDLOG_NOERRMSG_LIB="$<TARGET_FILE:fmd_log_noerrmsg>")
  endif()
endforeach()

# The command-line tool runs in test_fmdlog_tool, which checks its exit
# status and its output together.
if(TARGET test_fmdlog_tool)
  target_link_libraries(test_fmdlog_tool PRIVATE SQLite::SQLite3)
  add_dependencies(test_fmdlog_tool fmdlog)
endif()
