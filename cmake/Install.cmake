# What `cmake --install` puts under the prefix: libqnbacktest.so, the headers a strategy host
# includes (include/qnbacktest/...), the CMake package (find_package(qnbacktest) gives
# qnbacktest::qnbacktest), the pkg-config file qnbacktest.pc, and the Python modules (installed by
# backtest/pybind11/CMakeLists.txt into lib/python3.X/site-packages).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QNBT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qnbacktest)
set(QNBT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qnbacktest)

install(TARGETS qnbacktest EXPORT qnbacktestTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The API, the message catalogue it delivers, and the basic library the catalogue is made of
# (types, enums, message header and type codes).
install(FILES ${PROJECT_SOURCE_DIR}/backtest/QNOMSApi.h
              ${PROJECT_BINARY_DIR}/generated/backtest/backtest_autogen.h
        DESTINATION ${QNBT_INSTALL_INCLUDEDIR}/backtest)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QNBasic/ DESTINATION ${QNBT_INSTALL_INCLUDEDIR}/QNBasic
        FILES_MATCHING PATTERN "*.h")

install(EXPORT qnbacktestTargets NAMESPACE qnbacktest:: DESTINATION ${QNBT_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qnbacktestConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfig.cmake
                              INSTALL_DESTINATION ${QNBT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qnbacktestConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/qnbacktestConfigVersion.cmake
        DESTINATION ${QNBT_INSTALL_CMAKEDIR})

file(RELATIVE_PATH QNBT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QNBT_PC_TO_PREFIX "${QNBT_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qnbacktest.pc.in ${PROJECT_BINARY_DIR}/cmake/qnbacktest.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qnbacktest.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
