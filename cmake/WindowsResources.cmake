# Resources of a Windows program: its manifest, the icon and version information, compiled by
# the resource compiler (windres with mingw-w64) into the executable.
set(SONAVIRE_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(SONAVIRE_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")

# Gives `target` the resources of the program `name`, with the manifest made from
# src/program/win32/<manifest>.in.
function(sonavire_windows_resources target name description manifest)
    set(SONAVIRE_RC_NAME ${name})
    set(SONAVIRE_RC_DESCRIPTION ${description})
    set(SONAVIRE_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
    set(SONAVIRE_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/icons/sonavire.ico)
    configure_file(${PROJECT_SOURCE_DIR}/src/program/win32/${manifest}.in
                   ${SONAVIRE_RC_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/src/program/win32/resources.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
endfunction()
