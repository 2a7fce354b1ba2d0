# Run by `cmake --install`: copies the sample configuration files that are missing in the
# program folder, with mode 0600. Existing files are left exactly as they are.
# In: ORV_CONFIG_SOURCE (folder of the samples), ORV_CONFIG_DIR (program folder).

if(IS_ABSOLUTE "${ORV_CONFIG_DIR}")
  set(_orv_dir "$ENV{DESTDIR}${ORV_CONFIG_DIR}")
else()
  set(_orv_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ORV_CONFIG_DIR}")
endif()

file(MAKE_DIRECTORY "${_orv_dir}")
foreach(_orv_name iec101.cfg iec101kp.cfg cnf.ini)
  if(EXISTS "${_orv_dir}/${_orv_name}" OR IS_SYMLINK "${_orv_dir}/${_orv_name}")
    message(STATUS "Kept existing: ${_orv_dir}/${_orv_name}")
  else()
    file(COPY "${ORV_CONFIG_SOURCE}/${_orv_name}" DESTINATION "${_orv_dir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Installing sample: ${_orv_dir}/${_orv_name}")
  endif()
endforeach()
