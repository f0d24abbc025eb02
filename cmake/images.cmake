# The images the product ships for its Linux side, built by scripts/vm-images into
# NORVAK_VM_IMAGES_DIR from the VM's programs folder and copies of this machine's engine and
# tools: "kindling.tar" (the system distribution's root), "storewell.tar" (the legacy data
# distribution's root), "norvak-desktop.iso" (the VM's base image) and "norvak-wsl-cli.iso"
# (the command-line tools), each ISO with its ".sha256" beside it, and "kubernetes-binaries.tar"
# (the single-node cluster's binaries image, whose digest the VM's base image trusts). ext4 file systems stand for
# the ISOs: this kernel has no ISO 9660 driver. The script runs at every build and rebuilds an
# image only when one of its inputs changed, with the same bytes for the same inputs. The volume
# helpers' images go beside them, built with corehost's volume-backup package, which is compiled
# with their digests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The programs registered with norvak_vm_program, found by the run path it gives them.
function(norvak_vm_program_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_property(rpath TARGET ${t} PROPERTY BUILD_RPATH)
    if("\$ORIGIN/../lib" IN_LIST rpath)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    norvak_vm_program_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
norvak_vm_program_targets(${CMAKE_SOURCE_DIR} NORVAK_VM_PROGRAM_TARGETS)
get_property(static_vm_programs GLOBAL PROPERTY NORVAK_STATIC_VM_PROGRAMS)
list(APPEND NORVAK_VM_PROGRAM_TARGETS ${static_vm_programs})

add_custom_target(vm-images ALL
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/vm-images
          --programs ${NORVAK_VM_PROGRAMS_DIR} --out ${NORVAK_VM_IMAGES_DIR}
  COMMENT "Building the VM's images" VERBATIM)
if(NORVAK_VM_PROGRAM_TARGETS)
  add_dependencies(vm-images ${NORVAK_VM_PROGRAM_TARGETS})
endif()
