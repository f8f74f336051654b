# kavu_add_app(name source...): an application's firmware image. Its main
# starts at once (no start synchronisation, no stack report at a thread's
# end); the products are those of kavu_add_image(): <name>.elf, .uf2, .bin,
# .hex, .dis and .map in the build folder, and a size line.
#
# In the source tree (apps/NAME/CMakeLists.txt) the system is at hand; in an
# application's own project (cmake/kavu_import.cmake) the first call adds the
# system's build as a part of that project.
function(kavu_add_app name)
  if(NOT ARGN)
    message(FATAL_ERROR "kavu_add_app(${name}): no sources given")
  endif()
  if(NOT TARGET kavu_system)
    get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR} DIRECTORY)
    add_subdirectory(${root} ${CMAKE_BINARY_DIR}/kavu EXCLUDE_FROM_ALL)
    # images.txt and the size target, once every image is known
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kavu_add_size_target)
  endif()
  kavu_add_image(${name} WITHOUT_START_SYNC ${ARGN})
  target_link_libraries(${name} PRIVATE kavu_app_quiet)
endfunction()
