# qnbt_install_pkgconfig(<template> <boost include dir> <boost version>): installs
# qnbacktest.pc into <libdir>/pkgconfig. The directories are only known for certain at install
# time (`cmake --install --prefix` may name another prefix than the configured one, and
# CMAKE_INSTALL_LIBDIR may be absolute), so the file is written then, by the script below. A C++
# standard is left to the host: the target's cxx_std_17 is a minimum, a -std flag would impose it.
set(QNBT_PKGCONFIG_WRITER ${CMAKE_CURRENT_LIST_DIR}/PkgConfigWrite.cmake)

function(qnbt_install_pkgconfig template boost_include boost_version)
  set(script ${PROJECT_BINARY_DIR}/cmake/qnbacktest_pc_install.cmake)
  file(WRITE ${script} "
set(QNBT_PC_TEMPLATE \"${template}\")
set(QNBT_PC_BUILD \"${PROJECT_BINARY_DIR}/cmake/qnbacktest.pc\")
set(QNBT_PC_LIBDIR_SETTING \"${CMAKE_INSTALL_LIBDIR}\")
set(QNBT_PC_INCLUDEDIR_SETTING \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(QNBT_PC_BOOST_INCLUDEDIR \"${boost_include}\")
set(QNBT_PC_BOOST_VERSION \"${boost_version}\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
include(\"${QNBT_PKGCONFIG_WRITER}\")
")
  install(SCRIPT ${script})
endfunction()
