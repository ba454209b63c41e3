# The whole Windows program with mingw-w64: Qt, QCoro and the other
# libraries come from the Windows toolchain unpacked in
# LUMORA_WINDOWS_TOOLCHAIN (its qt-mingw/ and deps-mingw/), Qt's build tools
# from the host's Qt 6.4. Qt's DLLs use the shared mingw runtime, so the
# program does too (the runtime DLLs are deployed beside it).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "")

# try_compile runs this file again without the cache: pass the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMORA_WINDOWS_TOOLCHAIN)
if(NOT LUMORA_WINDOWS_TOOLCHAIN)
    set(LUMORA_WINDOWS_TOOLCHAIN "$ENV{LUMORA_WINDOWS_TOOLCHAIN}")
endif()
if(NOT EXISTS "${LUMORA_WINDOWS_TOOLCHAIN}/qt-mingw/lib/cmake/Qt6")
    message(FATAL_ERROR "LUMORA_WINDOWS_TOOLCHAIN must name the unpacked Windows toolchain "
                        "(qt-mingw/ and deps-mingw/); see README.md")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH
    ${LUMORA_WINDOWS_TOOLCHAIN}/qt-mingw ${LUMORA_WINDOWS_TOOLCHAIN}/deps-mingw)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
