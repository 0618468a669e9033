# The Windows downloads of one architecture, made from the stripped programs:
#   sonavire-<version>-windows-<arch>.msi  the installer (wixl, from msitools), see sonavire.wxs.in
#   sonavire-<version>-windows-<arch>.zip  both programs in one folder, to run without installing
# `cmake --build BUILD-FOLDER --target windows_packages` puts them in the build folder.
if(NOT TARGET sonavire OR NOT TARGET sonavire-cli)
    return()
endif()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(SONAVIRE_MSI_ARCH x64)
    set(SONAVIRE_MSI_WIN64 yes)
    # Components of the 32-bit and the 64-bit package differ, as Windows Installer wants.
    set(SONAVIRE_MSI_GUID_WINDOW 4F2B3331-476C-4867-AC16-B530AD1FEC24)
    set(SONAVIRE_MSI_GUID_SHORTCUT 49F1877D-7DC4-48BD-BBB8-5C7C5D885AA2)
    set(SONAVIRE_MSI_GUID_CLI 00B71EF8-66C0-4E8D-8CA1-C8E21BE2D1AE)
else()
    set(SONAVIRE_MSI_ARCH x86)
    set(SONAVIRE_MSI_WIN64 no)
    set(SONAVIRE_MSI_GUID_WINDOW 0FCD1670-9E43-4178-82DC-2B87E3D44981)
    set(SONAVIRE_MSI_GUID_SHORTCUT 821E640A-356D-4459-9EE8-73DD46998400)
    set(SONAVIRE_MSI_GUID_CLI F4084C4B-E256-4D0A-B8AB-C140F5196593)
endif()

# Windows Installer compares the first three parts of versions: an installed package of this
# version or an older one is below the next patch version.
math(EXPR nextPatch "${PROJECT_VERSION_PATCH} + 1")
set(SONAVIRE_MSI_NEXT_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${nextPatch})

# wixl takes the files a package holds by paths relative to the .wxs file: the stripped programs
# are staged beside it, and the icon is the one the programs embed as their resource.
set(base sonavire-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
set(SONAVIRE_MSI_STAGE ${base})
set(stage ${CMAKE_CURRENT_BINARY_DIR}/${base})
set(icon ${PROJECT_SOURCE_DIR}/packaging/icons/sonavire.ico)
file(RELATIVE_PATH SONAVIRE_MSI_ICON ${CMAKE_CURRENT_BINARY_DIR} ${icon})
configure_file(${CMAKE_CURRENT_LIST_DIR}/sonavire.wxs.in ${CMAKE_CURRENT_BINARY_DIR}/sonavire.wxs
               @ONLY)

set(msi ${CMAKE_BINARY_DIR}/${base}.msi)
set(zip ${CMAKE_BINARY_DIR}/${base}.zip)
add_custom_command(
    OUTPUT ${stage}/sonavire.exe ${stage}/sonavire-cli.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_STRIP} -o ${stage}/sonavire.exe $<TARGET_FILE:sonavire>
    COMMAND ${CMAKE_STRIP} -o ${stage}/sonavire-cli.exe $<TARGET_FILE:sonavire-cli>
    DEPENDS sonavire sonavire-cli
    COMMENT "Stripping the programs for the Windows downloads"
    VERBATIM)
add_custom_command(
    OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${base}/sonavire.exe
            ${base}/sonavire-cli.exe
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${stage}/sonavire.exe ${stage}/sonavire-cli.exe
    COMMENT "Writing ${base}.zip"
    VERBATIM)
set(outputs ${zip})

find_program(SONAVIRE_WIXL wixl)
if(SONAVIRE_WIXL)
    add_custom_command(
        OUTPUT ${msi}
        COMMAND ${SONAVIRE_WIXL} --arch ${SONAVIRE_MSI_ARCH} --output ${msi}
                ${CMAKE_CURRENT_BINARY_DIR}/sonavire.wxs
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/sonavire.wxs ${stage}/sonavire.exe
                ${stage}/sonavire-cli.exe ${icon}
        COMMENT "Writing ${base}.msi"
        VERBATIM)
    list(APPEND outputs ${msi})
else()
    message(STATUS "wixl (Debian package wixl) not found: the Windows installer is not made")
endif()
add_custom_target(windows_packages DEPENDS ${outputs})
