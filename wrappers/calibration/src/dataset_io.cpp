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

}  // namespace calibration
}  // namespace quorvex
