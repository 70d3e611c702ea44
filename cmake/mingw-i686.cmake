# 32-bit Windows with the mingw-w64 posix-threads compiler from Debian.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Boost and fmt are header-only here; expose only their folders of the build
# machine's /usr/include so no Linux system header can leak into the build.
set(VELORA_HOST_INCLUDE "${CMAKE_BINARY_DIR}/host-include")
file(MAKE_DIRECTORY "${VELORA_HOST_INCLUDE}")
foreach(dir boost fmt)
  if(NOT EXISTS "${VELORA_HOST_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${VELORA_HOST_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()
