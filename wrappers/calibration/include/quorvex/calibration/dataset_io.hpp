// The one entry through which the calibration run obtains its dataset.
#pragma once

#include <memory>

#include "calibcore/io/dataset_io.hpp"

namespace quorvex {
namespace calibration {

// A dataset_path ending in a video extension (isVideoFile) is a single video
// (loadVideoDataset); anything else is a recording folder (load_jsonl).
std::shared_ptr<calibcore::VioDataset> loadDataset(const calibcore::LoadDatasetArgs &args);

}  // namespace calibration
}  // namespace quorvex
