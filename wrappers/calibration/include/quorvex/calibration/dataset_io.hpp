// The one entry through which the calibration run obtains its dataset, and
// the files that dataset is read from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calibcore/io/dataset_io.hpp"

namespace quorvex {
namespace calibration {

// A dataset_path ending in a video extension (isVideoFile) is a single video
// (loadVideoDataset); anything else is a recording folder (load_jsonl).
std::shared_ptr<calibcore::VioDataset> loadDataset(const calibcore::LoadDatasetArgs &args);

// The files loadDataset reads for `datasetPath`, found as it finds them: the
// video itself, or the recording's data.jsonl and camera videos (image
// folders are not listed). Nothing is opened.
std::vector<std::string> datasetFiles(const std::string &datasetPath);

}  // namespace calibration
}  // namespace quorvex
