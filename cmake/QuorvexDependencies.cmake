# Every external library of the engine, found once and gathered in one
# interface target that each layer links.
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs features2d flann calib3d video)
find_package(Ceres 2.1 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(absl REQUIRED)
find_package(cereal REQUIRED)
find_package(apriltag REQUIRED)
find_package(opengv REQUIRED)
find_package(nanoflann REQUIRED)

find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY lodepng REQUIRED)
add_library(quorvex_lodepng INTERFACE)
target_include_directories(quorvex_lodepng SYSTEM INTERFACE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(quorvex_lodepng INTERFACE ${LODEPNG_LIBRARY})

add_library(quorvex_deps INTERFACE)
target_include_directories(quorvex_deps SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(quorvex_deps INTERFACE
  Threads::Threads
  Eigen3::Eigen
  ${OpenCV_LIBS}
  Ceres::ceres
  yaml-cpp
  nlohmann_json::nlohmann_json
  absl::flat_hash_map absl::flat_hash_set absl::btree
  cereal::cereal
  apriltag::apriltag
  apriltag::apriltag-utils
  opengv
  nanoflann::nanoflann
  quorvex_lodepng)
