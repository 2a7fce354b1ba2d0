# Installation: `cmake --install <build>` lays out the program folder ORV_INSTALL_DIR (default
# /etc/orvald, where the service expects itself): the gateway, the web pages and, only where
# none exist yet, the sample configuration. The OPC UA library and its server program are installed by
# opcua/CMakeLists.txt into the same folder.
#
# ORV_INSTALL_DIR is absolute by default, so --prefix does not move it; set ORV_INSTALL_DIR at
# configure time (or use DESTDIR) to install elsewhere.

set(ORV_INSTALL_DIR "/etc/orvald" CACHE PATH "Program folder of the installed gateway")

if(TARGET Orvastel)
  install(TARGETS Orvastel RUNTIME DESTINATION ${ORV_INSTALL_DIR})
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${ORV_INSTALL_DIR}/web)

# The configuration belongs to the operator: never overwritten, owner-only (it holds passwords).
install(CODE "set(ORV_CONFIG_SOURCE \"${CMAKE_SOURCE_DIR}/config/samples\")
set(ORV_CONFIG_DIR \"${ORV_INSTALL_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_config.cmake)
