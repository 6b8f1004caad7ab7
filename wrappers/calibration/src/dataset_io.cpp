/*
 * Chooses the loader by the kind of path, a video file or a recording folder with a data.jsonl,
 * and lists the files such a dataset is read from.
 */
#include "quorvex/calibration/dataset_io.hpp"

#include "quorvex/calibration/dataset_io_jsonl.hpp"
#include "quorvex/calibration/dataset_io_video.hpp"
#include "quorvex/calibration/util.hpp"

namespace quorvex {
namespace calibration {

std::shared_ptr<calibcore::VioDataset> loadDataset(const calibcore::LoadDatasetArgs &args) {
  if (isVideoFile(args.dataset_path)) return loadVideoDataset(args);
  return load_jsonl(args);
}

std::vector<std::string> datasetFiles(const std::string &datasetPath) {
  if (isVideoFile(datasetPath)) return {datasetPath};
  std::vector<std::string> files = {joinPath(datasetPath, "data.jsonl")};
  for (const CameraInput &input : recordingCameraInputs(datasetPath)) {
    // Cameras given as image folders are left out: the list names single files.
    if (!input.imageFolder) files.push_back(input.path);
  }
  return files;
}

}  // namespace calibration
}  // namespace quorvex
