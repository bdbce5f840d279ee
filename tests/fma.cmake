# Wiring of the fault-manager tests: the log library and SQLite for the tests
# that write logs themselves, and the build paths of the log library and of
# its broken variants for the tests that load them through the simulated host.
find_package(SQLite3 REQUIRED)
foreach(t test_fmdlog test_fma test_rasdb)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE fmd_log SQLite::SQLite3)
    add_dependencies(${t} fmd_log_noerrmsg)
    target_compile_definitions(${t} PRIVATE
      FMDLOG_LIB="$<TARGET_FILE:fmd_log>"
      FMDLOG_NOERRMSG_LIB="$<TARGET_FILE:fmd_log_noerrmsg>")
  endif()
endforeach()

# The command-line tool: a report appended is listed with its pairs.
add_test(NAME fmdlog_tool
  COMMAND sh -c "rm -f \"$1\" && \"$0\" append \"$1\" ereport.cpu.corvane-A.ce cpu=3 unit=dimm7 && \"$0\" list \"$1\""
          $<TARGET_FILE:fmdlog> ${CMAKE_CURRENT_BINARY_DIR}/fmdlog_tool.db)
set_tests_properties(fmdlog_tool PROPERTIES PASS_REGULAR_EXPRESSION
  "^1 [0-9]+\\.[0-9]+ ereport\\.cpu\\.corvane-A\\.ce\n    class = \"ereport\\.cpu\\.corvane-A\\.ce\"\n    cpu = 3\n    unit = \"dimm7\"\n$")

# Control bytes in a class or a value are listed escaped, never raw.
add_test(NAME fmdlog_tool_escapes
  COMMAND sh -c "rm -f \"$1\" && \"$0\" append \"$1\" \"$(printf 'ereport.\\033[31mred')\" \"msg=$(printf 'a\\007b\\\\c')\" && \"$0\" list \"$1\""
          $<TARGET_FILE:fmdlog> ${CMAKE_CURRENT_BINARY_DIR}/fmdlog_tool_escapes.db)
set_tests_properties(fmdlog_tool_escapes PROPERTIES PASS_REGULAR_EXPRESSION
  "^1 [0-9]+\\.[0-9]+ ereport\\.\\\\x1b\\[31mred\n    class = \"ereport\\.\\\\x1b\\[31mred\"\n    msg = \"a\\\\x07b\\\\\\\\c\"\n$")
