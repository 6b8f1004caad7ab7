// Input filters that attach binary feature descriptors to the camera entries
// of frame records, for the descriptor-based tracking and mapping paths:
// ORB key points computed from the images with the SLAM descriptor code, and
// FREAK descriptors read from files of the recording (recorded with the
// session, or cached detector output; this build has no FREAK detector).
//
// Descriptor files are outside input: they are read only inside the
// recording folder, up to MAX_DESCRIPTOR_FILE_BYTES, field by field as
// little-endian values. Records without `frames` or `images` pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace odometry {

struct Parameters;

// A frame's descriptor file above this size is refused (a frame holds far
// fewer key points).
constexpr std::uintmax_t MAX_DESCRIPTOR_FILE_BYTES = 16u * 1024u * 1024u;

// Computes ORB key points and descriptors for every camera image (converted
// to gray first) and puts one record per descriptor into the entry's
// `orbFeatures`, with the key point, the 32 bytes and the descriptor's
// identifier pair: its pyramid level and the bits of its angle. One detector
// per image size. A camera entry without a key in `images` raises
// std::out_of_range; a null image is skipped; an image that is not 8-bit
// (16-bit gray, say) fails with a "Quorvex error: ...". The descriptor kind
// (`descriptorType`) must give 32-byte descriptors.
std::unique_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                                                     std::shared_ptr<const Parameters> parameters);

// Reads the recorded FREAK descriptors of every camera into `freakFeatures`.
// The recording's "info.json" may name the binary layout of "freak1/"
// ("64Bfffffii", 96-byte records, or "64BfffBB", 78-byte records; another
// name raises std::out_of_range here): then each entry's `descriptorPath`
// names its file (an empty path reads nothing). Without a named layout the
// files are "freak<camera + 1>/<frame counter, 8 digits>.bin" in 96-byte
// records. A missing file gives no features; a refused one warns once; a
// record with a non-finite point warns and is skipped.
std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> upstream,
                                                     const std::string &folder);

// Reads cached FREAK detector output ("freak-bin<camera + 1>/<counter>.bin",
// 84-byte records) for every camera that has an image; a missing file raises
// "Built without FREAK detector support.".
std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                       const std::string &folder);

}  // namespace odometry
