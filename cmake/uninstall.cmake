# cmake -DMANIFEST=install_manifest.txt [-DDIRS=install_dirs.txt] -P uninstall.cmake
# Removes every file the last install recorded, then the directories it
# created when they are left empty.  The recorded paths do not hold
# DESTDIR: set it as at install time.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "no ${MANIFEST}: nothing was installed from this build directory")
endif()
file(STRINGS "${MANIFEST}" files)
set(removed 0)
foreach(f IN LISTS files)
  set(f "$ENV{DESTDIR}${f}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    file(REMOVE "${f}")
    if(IS_SYMLINK "${f}" OR EXISTS "${f}")
      message(FATAL_ERROR "could not remove ${f}")
    endif()
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "already gone: ${f}")
  endif()
endforeach()
message(STATUS "removed ${removed} files")

# The directories the install created, deepest first, where left empty.
if(DIRS AND EXISTS "${DIRS}")
  file(STRINGS "${DIRS}" dirs)
  list(SORT dirs ORDER DESCENDING)   # a directory sorts after its parent
  foreach(d IN LISTS dirs)
    set(d "$ENV{DESTDIR}${d}")
    if(IS_DIRECTORY "${d}" AND NOT IS_SYMLINK "${d}")
      file(GLOB left LIST_DIRECTORIES true "${d}/*" "${d}/.*")
      if(NOT left)
        file(REMOVE_RECURSE "${d}")
        message(STATUS "removed directory ${d}")
      endif()
    endif()
  endforeach()
endif()

# The loader's cache still names the removed libraries: rebuild it (as
# install's users do with ldconfig; a non-root run leaves it alone).
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  if(LDCONFIG)
    execute_process(COMMAND ${LDCONFIG} OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
