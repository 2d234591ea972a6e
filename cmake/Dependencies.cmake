find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg Network Test)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio dnn objdetect)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp libwebpmux libwebpdemux)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
# FFmpeg's own libraries: what a video file holds is read in process, never from a printed log.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
# zlib itself: the PNG reader inflates the XMP text chunk within its own
# budget, and the compressed movie boxes of old QuickTime files are unpacked
# to count their samples.
find_package(ZLIB REQUIRED)

# The runtimes' pinned versions, shared with scripts/bootstrap.sh: each
# NAME=value line becomes VANDRELL_NAME.
set(_vandrell_pins_file "${CMAKE_SOURCE_DIR}/scripts/runtime_versions")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vandrell_pins_file}")
file(STRINGS "${_vandrell_pins_file}" _vandrell_pins REGEX "^[A-Z0-9_]+=")
foreach(_pin IN LISTS _vandrell_pins)
  string(REGEX MATCH "^([A-Z0-9_]+)=(.*)$" _ "${_pin}")
  set(VANDRELL_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
if(NOT VANDRELL_ORT_VERSION OR NOT VANDRELL_OV_VERSION)
  message(FATAL_ERROR "${_vandrell_pins_file} names no ORT_VERSION or OV_VERSION")
endif()

# ONNX Runtime: the CPU library, unpacked by the bootstrap, and the API
# headers of the same version, kept in the tree.
set(VANDRELL_ORT_DIR "${VANDRELL_DEPS_DIR}/onnxruntime-${VANDRELL_ORT_VERSION}" CACHE PATH "ONNX Runtime folder")
find_library(ORT_LIBRARY onnxruntime PATHS "${VANDRELL_ORT_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
set(VANDRELL_ORT_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/third_party/onnxruntime-${VANDRELL_ORT_VERSION}/include")
if(NOT EXISTS "${VANDRELL_ORT_INCLUDE_DIR}/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "No ONNX Runtime ${VANDRELL_ORT_VERSION} headers in ${VANDRELL_ORT_INCLUDE_DIR}: "
                      "they come with the library's version (third_party/README.md)")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VANDRELL_ORT_INCLUDE_DIR}")

# OpenVINO: the runtime from its wheel, with the CMake package it carries.
set(VANDRELL_OPENVINO_DIR "${VANDRELL_DEPS_DIR}/openvino-${VANDRELL_OV_VERSION}/openvino/cmake" CACHE PATH
    "OpenVINO CMake folder")
find_package(OpenVINO REQUIRED COMPONENTS Runtime PATHS "${VANDRELL_OPENVINO_DIR}" NO_DEFAULT_PATH)
