# Lays the Windows program out as it ships (windeployqt does not run on the
# build machine): beside lumora.exe the DLLs that it, its module and every
# deployed plugin load, found by their import tables; the `windows` platform
# and Schannel TLS plugins; the QML modules the views import, with those
# their qmldir and QML files import or depend on; and a qt.conf naming both
# folders.
#
#   cmake -DPROGRAM_DIR=<lumora.exe's folder> -DVIEWS_DIR=<app/ sources>
#         -DQT_PREFIX=<qt-mingw> -DDLL_DIRS=<dir;dir...> -DOBJDUMP=<objdump>
#         [-DCORE=<mihomo-windows-amd64.exe>]
#         -P deploy_windows.cmake

cmake_minimum_required(VERSION 3.22)

foreach(var PROGRAM_DIR VIEWS_DIR QT_PREFIX DLL_DIRS OBJDUMP)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "deploy_windows: ${var} is not set")
    endif()
endforeach()

# The modules QML files import (all but the views' own).
function(imports_of files out)
    set(found)
    foreach(file IN LISTS files)
        file(STRINGS ${file} lines REGEX "^import [A-Za-z]")
        foreach(line IN LISTS lines)
            string(REGEX MATCH "^import ([A-Za-z0-9.]+)" _ "${line}")
            set(imported ${CMAKE_MATCH_1})
            if(NOT imported MATCHES "^Lumora")
                list(APPEND found ${imported})
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES found)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# QML modules: the views' imports, then what each module's qmldir and QML
# files pull in, for as long as new ones turn up.
file(GLOB_RECURSE _views ${VIEWS_DIR}/*.qml)
imports_of("${_views}" _modules)
set(_queue ${_modules})
set(_deployed_modules)
while(_queue)
    list(POP_FRONT _queue module)
    string(REPLACE "." "/" path ${module})
    set(qmldir ${QT_PREFIX}/qml/${path}/qmldir)
    if(NOT EXISTS ${qmldir})
        # An optional style the toolchain does not have, or a built-in
        # module, is no loss; a module the views import is.
        if(module IN_LIST _modules)
            message(FATAL_ERROR "deploy_windows: the views import ${module}, not in ${QT_PREFIX}/qml")
        endif()
        continue()
    endif()
    list(APPEND _deployed_modules ${module})
    file(GLOB files LIST_DIRECTORIES false ${QT_PREFIX}/qml/${path}/*)
    file(COPY ${files} DESTINATION ${PROGRAM_DIR}/qml/${path})
    file(STRINGS ${qmldir} lines REGEX "^(optional |default )?(import|depends) ")
    set(next_modules)
    foreach(line IN LISTS lines)
        string(REGEX MATCH "(import|depends) ([A-Za-z0-9.]+)" _ "${line}")
        list(APPEND next_modules ${CMAKE_MATCH_2})
    endforeach()
    file(GLOB module_views ${QT_PREFIX}/qml/${path}/*.qml)
    imports_of("${module_views}" file_imports)
    foreach(next IN LISTS next_modules file_imports)
        if(NOT next IN_LIST _deployed_modules AND NOT next IN_LIST _queue)
            list(APPEND _queue ${next})
        endif()
    endforeach()
endwhile()

set(_plugins platforms/qwindows.dll tls/qschannelbackend.dll)
foreach(plugin IN LISTS _plugins)
    get_filename_component(folder ${plugin} DIRECTORY)
    file(COPY ${QT_PREFIX}/plugins/${plugin} DESTINATION ${PROGRAM_DIR}/plugins/${folder})
endforeach()

file(WRITE ${PROGRAM_DIR}/qt.conf "[Paths]\nPrefix = .\nPlugins = plugins\nQmlImports = qml\n")

# The DLL closure: every import that one of the folders holds (the system's
# own DLLs are in none of them and stay out).
file(GLOB_RECURSE _binaries ${PROGRAM_DIR}/*.exe ${PROGRAM_DIR}/*.dll ${PROGRAM_DIR}/data/*.so)
set(_seen)
while(_binaries)
    list(POP_FRONT _binaries binary)
    execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "deploy_windows: cannot read ${binary}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
    foreach(entry IN LISTS names)
        string(REPLACE "DLL Name: " "" name "${entry}")
        string(STRIP "${name}" name)
        if(name IN_LIST _seen)
            continue()
        endif()
        list(APPEND _seen ${name})
        foreach(dir IN LISTS DLL_DIRS)
            if(EXISTS ${dir}/${name})
                file(COPY ${dir}/${name} DESTINATION ${PROGRAM_DIR})
                list(APPEND _binaries ${dir}/${name})
                break()
            endif()
        endforeach()
    endforeach()
endwhile()
list(JOIN _deployed_modules ", " _listed)
message(STATUS "Deployed the QML modules ${_listed}")

# The proxy core beside lumora.exe, as it ships (scripts/real-core builds it;
# without it the program folder has none, and the suite runs coresim).
if(DEFINED CORE AND EXISTS ${CORE})
    file(COPY_FILE ${CORE} ${PROGRAM_DIR}/mihomo-windows-amd64.exe ONLY_IF_DIFFERENT)
else()
    file(REMOVE ${PROGRAM_DIR}/mihomo-windows-amd64.exe)
    message(STATUS "No proxy core to deploy (scripts/real-core did not build one)")
endif()
