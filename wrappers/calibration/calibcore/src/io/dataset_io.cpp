/*
 * Defines the VioDataset destructor out of line, with default behaviour.
 */
#include "calibcore/io/dataset_io.hpp"

namespace calibcore {

VioDataset::~VioDataset() = default;

}  // namespace calibcore
