# Writes and installs velqa.pc (the static C++ engine) and velqa-c.pc (the
# shared C library) at install time, so that they name the prefix the files
# really go to (also with cmake --install --prefix). With relative library
# and include directories the files find the prefix from their own place
# (the install can be moved); an absolute directory is written as it is.
#
# Run from the install script, or on its own for a test:
#   cmake -DCMAKE_INSTALL_PREFIX=... -DVELQA_PC_LIBDIR=... -DVELQA_PC_INCLUDEDIR=...
#         -DVELQA_PC_VERSION=... -DVELQA_PC_TEMPLATE_DIR=... -DVELQA_PC_WORK_DIR=...
#         -P velqa_pc.cmake

function(velqa_pc_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

velqa_pc_full(velqa_pc_full_libdir "${VELQA_PC_LIBDIR}")
velqa_pc_full(velqa_pc_full_includedir "${VELQA_PC_INCLUDEDIR}")
if(IS_ABSOLUTE "${VELQA_PC_LIBDIR}" OR IS_ABSOLUTE "${VELQA_PC_INCLUDEDIR}")
  set(VELQA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VELQA_PC_LIBDIR_VALUE "${velqa_pc_full_libdir}")
  set(VELQA_PC_INCLUDEDIR_VALUE "${velqa_pc_full_includedir}")
else()
  # Both below the prefix: the way up from libdir/pkgconfig.
  file(RELATIVE_PATH velqa_pc_up "/velqa-root/${VELQA_PC_LIBDIR}/pkgconfig" "/velqa-root")
  string(REGEX REPLACE "/$" "" velqa_pc_up "${velqa_pc_up}")
  set(VELQA_PC_PREFIX "\${pcfiledir}/${velqa_pc_up}")
  set(VELQA_PC_LIBDIR_VALUE "\${prefix}/${VELQA_PC_LIBDIR}")
  set(VELQA_PC_INCLUDEDIR_VALUE "\${prefix}/${VELQA_PC_INCLUDEDIR}")
endif()

foreach(velqa_pc_name velqa velqa-c)
  configure_file("${VELQA_PC_TEMPLATE_DIR}/${velqa_pc_name}.pc.in"
                 "${VELQA_PC_WORK_DIR}/${velqa_pc_name}.pc" @ONLY)
  file(INSTALL DESTINATION "${velqa_pc_full_libdir}/pkgconfig" TYPE FILE
       FILES "${VELQA_PC_WORK_DIR}/${velqa_pc_name}.pc")
endforeach()
