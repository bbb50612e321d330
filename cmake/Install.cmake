# What `cmake --install` puts under the prefix: libqnbacktest.so, the headers a strategy host
# includes (include/qnbacktest/...), the CMake package (find_package(qnbacktest) gives
# qnbacktest::qnbacktest), the pkg-config file qnbacktest.pc, and the Python modules (installed by
# backtest/pybind11/CMakeLists.txt into lib/python3.X/site-packages), the reference pages
# (share/doc/qnbacktest); tools/CMakeLists.txt adds the data writer, the reference-data loader and
# the database launcher's sources.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QNBT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qnbacktest)
set(QNBT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qnbacktest)

# libqnbacktest.so.N.x.y, its SONAME link libqnbacktest.so.N (what hosts load) and the link
# libqnbacktest.so that a host's build links against.
install(TARGETS qnbacktest EXPORT qnbacktestTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The API, the message catalogue it delivers, and the basic library the catalogue is made of
# (types, enums, message header and type codes).
install(FILES ${PROJECT_SOURCE_DIR}/backtest/QNOMSApi.h
              ${PROJECT_BINARY_DIR}/generated/backtest/backtest_autogen.h
        DESTINATION ${QNBT_INSTALL_INCLUDEDIR}/backtest)
# QNLogCapture.h stays out: only the Python module, built with the library, uses it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QNBasic/ DESTINATION ${QNBT_INSTALL_INCLUDEDIR}/QNBasic
        FILES_MATCHING PATTERN "*.h" PATTERN "QNLogCapture.h" EXCLUDE)

install(EXPORT qnbacktestTargets NAMESPACE qnbacktest:: DESTINATION ${QNBT_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qnbacktestConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfig.cmake
                              INSTALL_DESTINATION ${QNBT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qnbacktestConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfigVersion.cmake
        DESTINATION ${QNBT_INSTALL_CMAKEDIR})

include(${PROJECT_SOURCE_DIR}/cmake/PkgConfig.cmake)
# The include directory of the Boost the build found (its headers are in the installed ones').
set(_boost_include "${Boost_INCLUDE_DIRS}")
if(NOT _boost_include AND TARGET Boost::headers)
  get_target_property(_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
endif()
if(_boost_include)
  list(GET _boost_include 0 _boost_include)
else()
  set(_boost_include ${CMAKE_INSTALL_FULL_INCLUDEDIR})
endif()
qnbt_install_pkgconfig(${PROJECT_SOURCE_DIR}/cmake/qnbacktest.pc.in "${_boost_include}" 1.65)

# The reference pages, for a host built against an install without a checkout.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
