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

# ONNX Runtime: the CPU library and its API headers, unpacked by the bootstrap.
set(VANDRELL_ORT_DIR "${VANDRELL_DEPS_DIR}/onnxruntime-1.21.0" CACHE PATH "ONNX Runtime folder")
find_library(ORT_LIBRARY onnxruntime PATHS "${VANDRELL_ORT_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
find_path(ORT_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${VANDRELL_ORT_DIR}/include" NO_DEFAULT_PATH REQUIRED)
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_INCLUDE_DIR}")

# OpenVINO: the runtime from its wheel, with the CMake package it carries.
set(VANDRELL_OPENVINO_DIR "${VANDRELL_DEPS_DIR}/openvino-2026.5.0/openvino/cmake" CACHE PATH "OpenVINO CMake folder")
find_package(OpenVINO REQUIRED COMPONENTS Runtime PATHS "${VANDRELL_OPENVINO_DIR}" NO_DEFAULT_PATH)
