# CLI11 and nlohmann-json for a cross build. Both are header-only and the same for every target,
# so the build machine's copies serve (Debian installs them below /usr/include). Only their own
# header folders are copied into the build folder and put on the include path: the build
# machine's whole include folder would put its C library's headers before the target's.
function(sonavire_host_header_library target header)
    if(TARGET ${target})
        return()
    endif()
    string(MAKE_C_IDENTIFIER "SONAVIRE_HOST_${target}" var)
    find_path(${var} ${header} PATHS /usr/include /usr/local/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT ${var})
        message(FATAL_ERROR "${header} not found on the build machine (install its -dev package)")
    endif()
    get_filename_component(folder ${header} DIRECTORY)
    set(copy ${CMAKE_BINARY_DIR}/host-headers/${var})
    file(COPY ${${var}}/${folder} DESTINATION ${copy})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${copy})
endfunction()

sonavire_host_header_library(CLI11::CLI11 CLI/CLI.hpp)
sonavire_host_header_library(nlohmann_json::nlohmann_json nlohmann/json.hpp)
