# With NORVAK_STATIC_DEPS the programs link the static archives Debian ships beside the shared
# libraries of gRPC, protobuf, Abseil, RE2, Boost.URL, OpenSSL, zlib, uuid and the rest: corehost
# loaded some sixty shared objects, and mapping them and resolving their symbols took about a
# third of every start. glibc, libstdc++ and libgcc stay shared, and so does a library Debian
# ships no archive of.
#
# The packages' own switches come first, where a find module knows the private dependencies of
# its archives (OpenSSL's libdl and threads, for one); the CMake configurations of Abseil and gRPC
# name only their shared objects, and pkg-config's imported targets link absolute paths, so those
# are rewritten afterwards by norvak_use_static_archives.
if(NORVAK_STATIC_DEPS)
  if(NORVAK_SHARED_LIBS OR NORVAK_SANITIZE)
    # Debian's archives are not position-independent, so they cannot go into shared libraries,
    # and a sanitizer build is a test build.
    message(FATAL_ERROR "NORVAK_STATIC_DEPS is for optimised program builds, not with NORVAK_SHARED_LIBS or NORVAK_SANITIZE")
  endif()
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(Protobuf_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

# The archive beside a shared object (".../libfoo.so.1.2" → ".../libfoo.a"), or nothing.
function(_norvak_archive_of item out)
  set(archive "")
  if(item MATCHES "^(/.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(archive "${CMAKE_MATCH_1}.a")
    endif()
  elseif(item MATCHES "^-l([^/]+)$" AND CMAKE_LIBRARY_ARCHITECTURE)
    set(name "${CMAKE_MATCH_1}")
    # glibc's own archives stay out: its libraries are linked shared.
    if(NOT name MATCHES "^(c|m|dl|rt|pthread|resolv|util|anl)$"
       AND EXISTS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.a")
      set(archive "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.a")
    endif()
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# norvak_use_static_archives(): the imported libraries of the current directory link their
# static archives where they exist. Imported targets belong to the directory that found them,
# so each directory that finds a library calls this (norvak_package does, for its own folder).
function(norvak_use_static_archives)
  if(NOT NORVAK_STATIC_DEPS)
    return()
  endif()
  get_directory_property(targets IMPORTED_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "UNKNOWN_LIBRARY")
      set(props IMPORTED_LOCATION)
      get_target_property(configs ${t} IMPORTED_CONFIGURATIONS)
      if(configs)
        foreach(config IN LISTS configs)
          list(APPEND props IMPORTED_LOCATION_${config})
        endforeach()
      endif()
      foreach(prop IN LISTS props)
        get_target_property(location ${t} ${prop})
        if(location)
          _norvak_archive_of("${location}" archive)
          if(archive)
            set_target_properties(${t} PROPERTIES ${prop} "${archive}")
          endif()
        endif()
      endforeach()
    endif()
    if(NOT type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      if(libs)
        set(rewritten)
        # An archive of pkg-config's also needs the libraries its module lists as private.
        if(t MATCHES "^PkgConfig::(.+)$")
          set(prefix "${CMAKE_MATCH_1}")
          foreach(private IN LISTS ${prefix}_STATIC_LIBRARIES)
            list(APPEND libs "-l${private}")
          endforeach()
        endif()
        foreach(lib IN LISTS libs)
          _norvak_archive_of("${lib}" archive)
          if(archive)
            list(APPEND rewritten "${archive}")
          else()
            list(APPEND rewritten "${lib}")
          endif()
        endforeach()
        list(REMOVE_DUPLICATES rewritten)
        set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
      endif()
    endif()
  endforeach()
endfunction()

# norvak_static_link_items(<list variable>): plain library names among a package's
# dependencies ("z") name their static archives instead, where there is one.
macro(norvak_static_link_items var)
  if(NORVAK_STATIC_DEPS)
    set(_norvak_items)
    foreach(_norvak_item IN LISTS ${var})
      set(_norvak_archive "")
      if(_norvak_item MATCHES "^[A-Za-z0-9_+-]+$")
        _norvak_archive_of("-l${_norvak_item}" _norvak_archive)
      endif()
      if(_norvak_archive)
        list(APPEND _norvak_items "${_norvak_archive}")
      else()
        list(APPEND _norvak_items "${_norvak_item}")
      endif()
    endforeach()
    set(${var} "${_norvak_items}")
  endif()
endmacro()
