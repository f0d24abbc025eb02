# Installs one program into the VM's programs folder (cmake -P):
#   -DPROGRAM=<built program> -DIMAGE=<programs folder> -DBUILD_DIR=<build folder>
# The program goes to IMAGE/bin, and every shared library of the build folder that it loads,
# directly or through another, to IMAGE/lib, where the program's $ORIGIN/../lib and each
# library's $ORIGIN find them: the VM sees none of the build folder's own paths. Files are
# hard links where the file system allows (a copy otherwise), each put in place by a rename, so
# that programs installed side by side may share a library.
cmake_minimum_required(VERSION 3.25)

string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" build_regex "${BUILD_DIR}/")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${PROGRAM}"
  RESOLVED_DEPENDENCIES_VAR libraries
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  # The system's libraries are the VM image's own; only the build folder's are brought along
  # (and followed further).
  POST_INCLUDE_REGEXES "^${build_regex}"
  POST_EXCLUDE_REGEXES ".*")
if(unresolved)
  message(FATAL_ERROR "${PROGRAM} loads libraries that cannot be found: ${unresolved}")
endif()

# Under the name the loader asks for, with the bytes of the file that name leads to.
function(place source folder)
  get_filename_component(name "${source}" NAME)
  file(REAL_PATH "${source}" bytes)
  file(MAKE_DIRECTORY "${folder}")
  set(staged "${folder}/.${name}.${PROGRAM_NAME}.new")
  file(REMOVE "${staged}")
  file(CREATE_LINK "${bytes}" "${staged}" COPY_ON_ERROR)
  file(RENAME "${staged}" "${folder}/${name}")
  # A rename onto another link of the same file does nothing and leaves the staged name.
  file(REMOVE "${staged}")
endfunction()

get_filename_component(PROGRAM_NAME "${PROGRAM}" NAME)
foreach(library IN LISTS libraries)
  place("${library}" "${IMAGE}/lib")
endforeach()
place("${PROGRAM}" "${IMAGE}/bin")
