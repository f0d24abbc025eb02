# The precompiled headers every package shares unless it names its own: the JSON layer (with
# the record descriptors, errors and formatting beneath it) that most files include, and
# GoogleTest for the tests. One copy of each is compiled, with base's usage requirements.
set(NORVAK_SHARED_PCH <base/json.h>)
set(NORVAK_SHARED_TEST_PCH <base/json.h> <gtest/gtest.h> <gmock/gmock.h>)
set(NORVAK_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)

# Every test program is listed right after its link; the wait in front keeps a moment's "Text
# file busy" on a loaded machine from failing the build.
function(norvak_discover_tests target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/await_executable $<TARGET_FILE:${target}> VERBATIM)
  gtest_discover_tests(${target} ${ARGN})
endfunction()

function(norvak_shared_pch deps)
  add_library(norvak_pch OBJECT ${NORVAK_PCH_SOURCE})
  target_include_directories(norvak_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(norvak_pch PRIVATE ${deps})
  target_precompile_headers(norvak_pch PRIVATE ${NORVAK_SHARED_PCH})
  if(NORVAK_TESTS)
    add_library(norvak_test_pch OBJECT ${NORVAK_PCH_SOURCE})
    target_include_directories(norvak_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(norvak_test_pch PRIVATE ${deps} GTest::gmock)
    target_precompile_headers(norvak_test_pch PRIVATE ${NORVAK_SHARED_TEST_PCH})
  endif()
endfunction()

# norvak_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [PCH <headers>...]
#                [TEST_PCH <headers>...] [PROTOS <files>...] [GRPC_PROTOS <files>...]
#                [LABELS <labels>...])
# One folder = one library (static, or shared with NORVAK_SHARED_LIBS) named norvak_<name> (alias norvak::<name>) built
# from every .cpp in the folder except *_test.cpp, *_fuzz.cpp and main.cpp, plus one test binary
# norvak_<name>_test from the *_test.cpp files, registered with ctest. PCH and TEST_PCH
# name headers (as "<path/from/the/root.h>") to precompile for the library and the tests,
# where parsing them is most of each file's compile time; without them the package uses the
# shared ones. PROTOS name .proto files of the
# folder: their messages are generated into the library, under the path of the .proto from
# the root ("buildengine/solver/pb/ops.pb.h"), which is also the path other .proto files
# import them by. GRPC_PROTOS are generated the same way and also get the gRPC stubs of their
# services ("<stem>.grpc.pb.h"), with gRPC linked into the library. GRPC_CODEC names a header
# (path from the root) that the stubs include right after the messages, for packages whose
# messages travel in a codec of their own rather than the generated one. LABELS are ctest
# labels given to the package's tests besides its own name.
function(norvak_package name)
  cmake_parse_arguments(P "" "GRPC_CODEC" "DEPS;TEST_DEPS;PCH;TEST_PCH;PROTOS;GRPC_PROTOS;LABELS" ${ARGN})
  # base is the ground every package stands on: it is linked without being named (scripts/layering
  # checks every other dependency against DEPS).
  if(NOT name STREQUAL "base")
    list(APPEND P_DEPS norvak::base)
  endif()
  norvak_use_static_archives()
  norvak_static_link_items(P_DEPS)
  if(name STREQUAL "base")
    norvak_shared_pch("${P_DEPS}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  set(target norvak_${name})
  if(srcs OR P_PROTOS OR P_GRPC_PROTOS)
    add_library(${target} ${NORVAK_LIBRARY_TYPE} ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    if(P_PROTOS OR P_GRPC_PROTOS)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      foreach(proto ${P_PROTOS} ${P_GRPC_PROTOS})
        get_filename_component(stem ${proto} NAME_WE)
        set(out ${CMAKE_BINARY_DIR}/${rel}/${stem})
        set(outputs ${out}.pb.cc ${out}.pb.h)
        set(grpc_args)
        if(proto IN_LIST P_GRPC_PROTOS)
          list(APPEND outputs ${out}.grpc.pb.cc ${out}.grpc.pb.h)
          set(grpc_args --grpc_out=${CMAKE_BINARY_DIR}
                        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
          if(P_GRPC_CODEC)
            list(APPEND grpc_args --grpc_opt=additional_header_includes=${P_GRPC_CODEC})
          endif()
        endif()
        set(codec_args)
        if(P_GRPC_CODEC AND proto IN_LIST P_GRPC_PROTOS)
          # The generator instantiates every call with the library's base message type, whose
          # traits would serialise; with the types left to deduction the codec's traits apply.
          set(codec_args COMMAND sed -i -e "s/, ::grpc::protobuf::MessageLite, ::grpc::protobuf::MessageLite>/>/g"
                         -e "s/< ::grpc::protobuf::MessageLite, ::grpc::protobuf::MessageLite>//g" ${out}.grpc.pb.cc)
        endif()
        add_custom_command(OUTPUT ${outputs}
          COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR} ${grpc_args} -I${CMAKE_SOURCE_DIR}
                  ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
          ${codec_args}
          DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
          COMMENT "Generating ${rel}/${stem}.pb.cc" VERBATIM)
        target_sources(${target} PRIVATE ${outputs})
      endforeach()
      target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR})
      target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
      if(P_GRPC_PROTOS)
        target_link_libraries(${target} PUBLIC gRPC::grpc++)
      endif()
    endif()
    if(P_PCH)
      target_precompile_headers(${target} PRIVATE ${P_PCH})
    else()
      target_precompile_headers(${target} REUSE_FROM norvak_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  add_library(norvak::${name} ALIAS ${target})
  if(NORVAK_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock norvak_test_main)
    if(P_TEST_PCH)
      target_precompile_headers(${target}_test PRIVATE ${P_TEST_PCH})
    else()
      target_precompile_headers(${target}_test REUSE_FROM norvak_test_pch)
    endif()
    norvak_discover_tests(${target}_test
      PROPERTIES LABELS ${name} TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
    if(P_LABELS)
      # Discovery passes properties as a flat list, so further labels are set on the discovered
      # tests by a file that ctest reads after the discovered ones.
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${labels_file}
           "foreach(t IN LISTS ${target}_test_TESTS)\n"
           "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};${P_LABELS}\")\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endif()
  norvak_fuzz_targets(${name} ${target})
endfunction()

# norvak_serial_tests(<test>...): discovered tests of the current folder that run with no other
# test beside them. Each starts engine networks of its own that tests beside it have been seen
# to disturb, or be disturbed by, on a loaded machine: alone, each passed every time.
function(norvak_serial_tests)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/serial_tests.cmake)
  set(text "")
  foreach(t IN LISTS ARGN)
    string(APPEND text "set_tests_properties(\"${t}\" PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# norvak_shipped_images(<package> <target> <option> <header> COMMENT <text> [ARGS <args>...]
# [DEPENDS <targets>...] [PUBLIC]): images the installation ships, built offline by
# scripts/vm-images (its <option> and ARGS) into the images folder; the references pinned by their
# manifest digests are written to generated/<header>, which norvak_<package> includes, so a
# replaced archive can never stand in for them.
function(norvak_shipped_images package target option header)
  cmake_parse_arguments(S "PUBLIC" "COMMENT" "ARGS;DEPENDS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/generated/${header})
  add_custom_target(${target} ALL
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/vm-images ${option} ${path} ${S_ARGS}
            --out ${NORVAK_VM_IMAGES_DIR}
    BYPRODUCTS ${path}
    COMMENT "${S_COMMENT}" VERBATIM)
  if(S_DEPENDS)
    add_dependencies(${target} ${S_DEPENDS})
  endif()
  add_dependencies(norvak_${package} ${target})
  set(scope PRIVATE)
  if(S_PUBLIC)
    set(scope PUBLIC)
  endif()
  target_include_directories(norvak_${package} ${scope} ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()

# norvak_program(<name> DEPS <targets>...): main.cpp in the current folder.
function(norvak_program name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS} norvak::base)
endfunction()

# norvak_vm_program(<target>): a program that runs inside the VM. The VM has a tree of its own
# (its own /tmp; on a real machine its own image), so it never reaches a program through a path
# of the build folder: every build of the program installs it into the VM's programs folder
# (NORVAK_VM_PROGRAMS_DIR: bin/, with the project's shared libraries it loads in lib/), which
# the VM sees at platform::localvm::kVMProgramsDir.
set(NORVAK_VM_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/vm-programs)
set(NORVAK_VM_PROGRAMS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vm_programs.cmake)
function(norvak_vm_program target)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "\$ORIGIN/../lib")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DIMAGE=${NORVAK_VM_PROGRAMS_DIR}
            -DBUILD_DIR=${CMAKE_BINARY_DIR} -P ${NORVAK_VM_PROGRAMS_SCRIPT}
    COMMENT "Installing ${target} into the VM's programs folder" VERBATIM)
endfunction()

# norvak_static_c(<output> SOURCES <files> [DEPENDS <headers>] [FLAGS <flags>]): a C program
# linked statically with musl, so that it runs where no system library can be assumed. Built
# outside the C++ toolchain: the sanitizers' run time would be a dependency of its own.
find_program(NORVAK_MUSL_GCC musl-gcc REQUIRED)
function(norvak_static_c out)
  cmake_parse_arguments(P "" "" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  get_filename_component(dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${NORVAK_MUSL_GCC} -static -Os -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR} ${P_FLAGS} -o ${out} ${P_SOURCES}
    DEPENDS ${P_SOURCES} ${P_DEPENDS}
    COMMENT "Building the static ${out}" VERBATIM)
endfunction()

# norvak_static_vm_program(<target> ...): the same for a program of the VM's image, installed
# into the VM's programs folder as norvak_vm_program does; the target's NORVAK_PROGRAM_PATH is
# the built file.
function(norvak_static_vm_program target)
  set(built ${CMAKE_CURRENT_BINARY_DIR}/bin/${target})
  set(installed ${NORVAK_VM_PROGRAMS_DIR}/bin/${target})
  norvak_static_c(${built} ${ARGN})
  add_custom_command(OUTPUT ${installed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVAK_VM_PROGRAMS_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${built} ${installed}
    DEPENDS ${built}
    COMMENT "Installing ${target} into the VM's programs folder" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${built} ${installed})
  set_property(TARGET ${target} PROPERTY NORVAK_PROGRAM_PATH ${built})
  set_property(GLOBAL APPEND PROPERTY NORVAK_STATIC_VM_PROGRAMS ${target})
endfunction()

# norvak_fuzz_targets(<package> <library>): one fuzz target per *_fuzz.cpp in the current folder
# (a file defining LLVMFuzzerTestOneInput), linked with the library and the shared fuzz main.
# Its corpus is the folder fuzz/<stem> beside it (seeds, and crashes/ for inputs that once
# failed). ctest replays the corpus (fuzz_<package>_<stem>) and mutates it for
# NORVAK_FUZZ_CI_SECONDS (fuzz_<package>_<stem>_mutate); scripts/fuzz finds every target
# through <build>/fuzz/*.target.
set(NORVAK_FUZZ_CI_SECONDS 3 CACHE STRING "Seconds of mutation per fuzz target in ctest")
function(norvak_fuzz_targets package library)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(NOT NORVAK_TESTS OR NOT fuzzers)
    return()
  endif()
  foreach(src ${fuzzers})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    set(exe fuzz_${package}_${stem})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${library} norvak_fuzz_main)
    # Most fuzz targets decode JSON records: parsing its header once serves them all.
    target_precompile_headers(${exe} REUSE_FROM norvak_pch)
    add_test(NAME ${exe} COMMAND ${exe} ${corpus})
    add_test(NAME ${exe}_mutate
             COMMAND ${exe} --fuzz ${NORVAK_FUZZ_CI_SECONDS} --save ${CMAKE_BINARY_DIR}/fuzz-crashes/${exe} ${corpus})
    set_tests_properties(${exe} ${exe}_mutate PROPERTIES LABELS fuzz TIMEOUT 300)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${exe}.target CONTENT "$<TARGET_FILE:${exe}>\n${corpus}\n")
  endforeach()
endfunction()

# norvak_bpf_object(<target> <source.bpf.c> <namespace> <symbol>): compiles an eBPF program of
# the current folder with clang for the bpf target (with BTF, for load-time type relocation)
# and embeds the object in target as `extern const std::span<const uint8_t> <symbol>` of
# <namespace>. Only the object's bytes are generated; nothing binary is kept in the tree.
set(NORVAK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
function(norvak_bpf_object target src namespace symbol)
  find_program(NORVAK_CLANG NAMES clang clang-14 REQUIRED)
  string(REGEX REPLACE "\\.bpf\\.c$" "" stem ${src})
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${stem}.bpf.o)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${stem}_object.cpp)
  set(includes)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND includes -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  foreach(dir ${LIBBPF_INCLUDE_DIRS})
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${NORVAK_CLANG} -target bpf -O2 -g -Wall -Wextra -Werror ${includes}
            -MD -MF ${obj}.d -c ${CMAKE_CURRENT_SOURCE_DIR}/${src} -o ${obj}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src}
    DEPFILE ${obj}.d
    COMMENT "Compiling eBPF object ${stem}" VERBATIM)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${obj} -DOUTPUT=${cpp} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P ${NORVAK_EMBED_SCRIPT}
    DEPENDS ${obj} ${NORVAK_EMBED_SCRIPT}
    COMMENT "Embedding eBPF object ${stem}" VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
endfunction()
