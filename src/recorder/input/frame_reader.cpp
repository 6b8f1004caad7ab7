/*
 * Turns a video file or a folder of PNG files into a sequence of cv::Mat frames behind one
 * interface. createReader picks the source and refuses one that did not open. The ffmpeg side
 * settles frame size and pixel layout before the child starts, because the piped stream is bare
 * pixels without headers: a read is height x width x element size bytes, and a wrong size would
 * shift the frames that follow. The PNG side takes size and bit depth from file 0 and holds later
 * files to them. Both keep their position in the object, so frames come strictly in order.
 */
#include "recorder/input/frame_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quorvex/bitmap.hpp"
#include "recorder/input/ffprobe.hpp"
#include "util/child_process.hpp"
#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {
namespace {

// The colour formats a reader hands out, as the int of quorvex::ColorFormat.
constexpr int FORMAT_GRAY = static_cast<int>(quorvex::ColorFormat::GRAY);
constexpr int FORMAT_RGB = static_cast<int>(quorvex::ColorFormat::RGB);
constexpr int FORMAT_RGBA = static_cast<int>(quorvex::ColorFormat::RGBA);
constexpr int FORMAT_GRAY16 = static_cast<int>(quorvex::ColorFormat::GRAY16);

// Largest frame side taken from a file; larger claims are refused before
// anything is allocated for them.
constexpr int MAX_FRAME_SIDE = 16384;

bool sideInRange(long long value) { return value >= 1 && value <= MAX_FRAME_SIDE; }

// Bounds the buffers made later: at the limit an RGBA frame takes 16384 x 16384 x 4 = 1073741824
// bytes, while 16385x1 or a side of 0 throws.
void checkFrameSize(int width, int height, const std::string &path) {
  if (!sideInRange(width) || !sideInRange(height)) {
    util::throwError("Unsupported video size %dx%d of %s", width, height, path.c_str());
  }
}

// Source pixel formats of old recordings: ffmpeg's native-endian names for
// the byte orders that were meant.
std::string byteOrderName(const std::string &pixelFormat) {
  // Applying the mapping twice changes nothing, which matters because the FFMpegReader constructor
  // and decodedPixelFormat both use it.
  if (pixelFormat == "rgb32") return "rgba";
  if (pixelFormat == "bgr32") return "bgra";
  return pixelFormat;
}

// Owns the ffmpeg child for one video. A null child means the source did not open; a set `ended`
// means the child was closed and waited for, after which reads return false.
class FFMpegReader : public Reader {
 public:
  explicit FFMpegReader(const VideoInputOptions &options) {
    const std::string &path = options.path;
    std::vector<std::string> inputArguments;
    std::string sourcePixelFormat;
    if (util::splitExtension(path) == "bin") {
      RawVideoSidecar sidecar;
      // False here means that no sidecar could be opened. A sidecar with bad content throws
      // instead, so it cannot fall through to the calibration size.
      if (readRawVideoSidecar(path + ".json", sidecar)) {
        width = sidecar.width;
        height = sidecar.height;
        framesPerSecond = sidecar.fps;
        sourcePixelFormat = byteOrderName(sidecar.pixelFormat);
      } else {
        if (options.imageWidth < 1 || options.imageHeight < 1) {
          util::throwError(
              "Could not determine video dimensions for `%s`. Add `imageWidth` and "
              "`imageHeight` fields to calibration.json.",
              path.c_str());
        }
        width = options.imageWidth;
        height = options.imageHeight;
        framesPerSecond = 30.0;
        sourcePixelFormat = "gray";
      }
      checkFrameSize(width, height, path);
      // Bare pixels name neither their size nor their layout, so ffmpeg is told both, for example
      // "-video_size" "640x480".
      inputArguments = {"-f",
                        "rawvideo",
                        "-pixel_format",
                        sourcePixelFormat,
                        "-video_size",
                        std::to_string(width) + "x" + std::to_string(height)};
    } else {
      ProbedVideo probed;
      const bool known = probeVideo(path, probed);
      framesPerSecond = probed.fps;
      if (!known) return;
      width = probed.width;
      height = probed.height;
      sourcePixelFormat = probed.pixelFormat;
      checkFrameSize(width, height, path);
    }

    // The format name, the Mat type and the colour format must agree: ffmpeg writes by the first,
    // read counts bytes by the second and consumers interpret by the third.
    outputPixelFormat = decodedPixelFormat(sourcePixelFormat, options.colorVideo);
    if (outputPixelFormat == "gray16le") {
      type = CV_16UC1;
      format = FORMAT_GRAY16;
    } else if (outputPixelFormat == "rgb24") {
      // The bytes stay in R, G, B order, unlike the B, G, R order usual in OpenCV.
      type = CV_8UC3;
      format = FORMAT_RGB;
    } else if (outputPixelFormat == "rgba") {
      type = CV_8UC4;
      format = FORMAT_RGBA;
    } else {
      type = CV_8UC1;
      format = FORMAT_GRAY;
    }

    if (!util::programAvailable("ffmpeg")) {
      util::throwError("This video input requires `ffmpeg` to be installed.");
    }
    util::ChildProcess::Options streams;
    // Decoding must not read the host's terminal.
    streams.input = util::ChildProcess::Stream::DISCARD;
    streams.output = util::ChildProcess::Stream::PIPE;
    child = std::make_unique<util::ChildProcess>(
        ffmpegDecoderArguments(path, inputArguments, outputPixelFormat, options.videoFilter,
                               options.verboseFfmpeg),
        streams);
  }

  ~FFMpegReader() override { end(); }

  bool read(cv::Mat &frame) override {
    if (!child || ended) return false;
    // A new buffer for every frame: a consumer may still hold the last one.
    frame = cv::Mat(height, width, type);
    // For 640x480 rgb24 this is 307200 x 3 = 921600 bytes. A freshly allocated Mat has no gaps
    // between rows, so one read fills it.
    const size_t bytes = frame.total() * frame.elemSize();
    // Fewer bytes mean that no further whole frame came: `frame` then holds a buffer that is not
    // fully filled and that callers must ignore.
    if (child->readFully(frame.data, bytes) == bytes) return true;
    // The video has ended (or its decoder stopped): ffmpeg is reaped now,
    // not left a zombie for as long as the reader lives.
    end();
    return false;
  }

  bool isOpen() const override { return child != nullptr; }

  void resolution(int &w, int &h) const override {
    w = width;
    h = height;
  }

  bool fps(double &value) const override {
    value = framesPerSecond;
    return true;
  }

  bool colorFormat(int &value) const override {
    value = format;
    return true;
  }

 private:
  int width = 0;
  int height = 0;
  double framesPerSecond = 0.0;
  std::string outputPixelFormat;
  // Ends the decoder and reaps it, once; frames not read are not wanted:
  // ffmpeg ends on its next write.
  void end() {
    if (!child || ended) return;
    ended = true;
    // Must come before finish: a child blocked on a full pipe would otherwise sit there until the
    // time limit.
    child->closeOutput();
    if (!child->finish(util::ChildProcess::DEFAULT_TIME_LIMIT)) {
      util::logError("ffmpeg did not exit within %d s and was stopped.",
                     static_cast<int>(util::ChildProcess::DEFAULT_TIME_LIMIT.count()));
    }
  }

  int type = CV_8UC1;
  int format = FORMAT_GRAY;
  std::unique_ptr<util::ChildProcess> child;
  bool ended = false;
};

// Reads 00000000.png, 00000001.png and so on until a number is missing. The constructor decodes
// file 0 to learn the layout, but leaves nextIndex at 0, so the first read decodes that file again
// and returns it.
class ImageReader : public Reader {
 public:
  explicit ImageReader(const std::string &folder) : folder(folder) {
    const std::string first = fileName(0);
    if (!util::fileExists(first)) util::throwError("No such file %s", first.c_str());
    // A first file that cannot be loaded or decoded leaves `opened` false, while a missing one, a
    // refused size or a refused bit depth throws.
    if (!load(first)) return;
    lodepng::State state;
    unsigned w = 0;
    unsigned h = 0;
    // Inspecting reads the header alone, so the claimed size is checked before decoding allocates
    // for it.
    unsigned error = lodepng_inspect(&w, &h, &state, fileBytes.data(), fileBytes.size());
    if (error == 0) {
      // The clamp keeps the cast to int in range: a claimed width of 4294967295 becomes 16385,
      // which is still refused.
      checkFrameSize(static_cast<int>(std::min<unsigned>(w, MAX_FRAME_SIDE + 1)),
                     static_cast<int>(std::min<unsigned>(h, MAX_FRAME_SIDE + 1)), first);
      decoded.clear();  // decode appends
      error = lodepng::decode(decoded, w, h, state, fileBytes);
    }
    if (error != 0) {
      std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
      return;
    }
    width = w;
    height = h;
    // Bits per sample as stored in the file, not of the decoded pixels: 8 covers gray, colour and
    // palette files alike, which read turns into gray.
    bitDepth = state.info_png.color.bitdepth;
    if (bitDepth == 8) {
      decodeType = LCT_RGBA;
      format = FORMAT_GRAY;
    } else if (bitDepth == 16) {
      decodeType = LCT_GREY;
      format = FORMAT_GRAY16;
    } else {
      util::throwError("Unsupported PNG bit depth %u of %s", bitDepth, first.c_str());
    }
    opened = true;
  }

  bool read(cv::Mat &frame) override {
    // The index moves on before the file is looked at, so a call after a failed one tries the next
    // number.
    const std::string path = fileName(nextIndex++);
    if (!util::fileExists(path)) return false;
    if (!load(path)) return false;
    lodepng::State state;
    unsigned w = 0;
    unsigned h = 0;
    unsigned error = lodepng_inspect(&w, &h, &state, fileBytes.data(), fileBytes.size());
    // Thrown, not returned as false, since false would look like the end of the folder. The size
    // assertions and the Mat headers below depend on this match.
    if (error == 0 && (w != width || h != height || state.info_png.color.bitdepth != bitDepth)) {
      util::throwError("%s is %ux%u with bit depth %u, unlike the folder's first frame (%ux%u, %u)",
                       path.c_str(), w, h, state.info_png.color.bitdepth, width, height, bitDepth);
    }
    if (error == 0) {
      state.info_raw.colortype = decodeType;
      state.info_raw.bitdepth = bitDepth;
      decoded.clear();  // decode appends
      error = lodepng::decode(decoded, w, h, state, fileBytes);
    }
    if (error != 0) {
      std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
      return false;
    }
    const size_t pixels = static_cast<size_t>(width) * height;
    if (bitDepth == 8) {
      QUORVEX_ASSERT(decoded.size() == pixels * 4);
      cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4, decoded.data());
      cv::cvtColor(rgba, frame, cv::COLOR_RGBA2GRAY);
      return true;
    }
    QUORVEX_ASSERT(decoded.size() == pixels * 2);
    // PNG stores samples big-endian.
    swapped.resize(decoded.size());
    // A sample 0x1234 is stored as 12 34 and becomes 34 12, which a little-endian host reads back
    // as 0x1234. The assertion above guarantees whole pairs.
    for (size_t i = 0; i < decoded.size(); i += 2) {
      swapped[i] = decoded[i + 1];
      swapped[i + 1] = decoded[i];
    }
    // Copied, because `swapped` is overwritten by the next read.
    cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_16UC1, swapped.data())
        .copyTo(frame);
    return true;
  }

  bool isOpen() const override { return opened; }

  void resolution(int &w, int &h) const override {
    w = static_cast<int>(width);
    h = static_cast<int>(height);
  }

  bool fps(double &) const override { return false; }

  bool colorFormat(int &value) const override {
    value = format;
    return opened;
  }

 private:
  std::string fileName(size_t index) const {
    return util::formatString("%s/%08zu.png", folder.c_str(), index);
  }

  bool load(const std::string &path) {
    fileBytes.clear();
    const unsigned error = lodepng::load_file(fileBytes, path);
    if (error != 0) {
      std::printf("load_file() error %u: %s\n", error, lodepng_error_text(error));
      return false;
    }
    return true;
  }

  bool opened = false;
  const std::string folder;
  int format = FORMAT_GRAY;
  size_t nextIndex = 0;
  std::vector<unsigned char> fileBytes;
  std::vector<unsigned char> decoded;
  std::vector<unsigned char> swapped;
  unsigned width = 0;
  unsigned height = 0;
  unsigned bitDepth = 0;
  LodePNGColorType decodeType = LCT_RGBA;
};

const nlohmann::json &requiredField(const nlohmann::json &object, const char *name,
                                    const std::string &path) {
  const auto found = object.find(name);
  if (found == object.end()) util::throwError("%s: Missing field `%s`.", path.c_str(), name);
  return *found;
}

// Accepts integers only, so 640.0 is refused. A huge unsigned value such as 18446744073709551615
// is cut to 16385 before the cast and so fails the range check instead of wrapping.
int sizeField(const nlohmann::json &object, const char *name, const std::string &path) {
  const nlohmann::json &value = requiredField(object, name, path);
  if (!value.is_number_integer()) {
    util::throwError("%s: Field `%s` must be an integer.", path.c_str(), name);
  }
  // Unsigned values above the signed range read as negative here and fail too.
  const long long size =
      value.is_number_unsigned()
          ? static_cast<long long>(std::min<uint64_t>(value.get<uint64_t>(), MAX_FRAME_SIDE + 1))
          : value.get<long long>();
  if (!sideInRange(size)) {
    util::throwError("%s: Field `%s` must lie in 1..%d.", path.c_str(), name, MAX_FRAME_SIDE);
  }
  return static_cast<int>(size);
}

}  // namespace

Reader::~Reader() = default;

// Fills a local result and assigns it at the end, so `sidecar` stays untouched when the function
// returns false or throws.
bool readRawVideoSidecar(const std::string &path, RawVideoSidecar &sidecar) {
  std::ifstream file(path, std::ios::binary);
  if (!file.good() || util::isDirectory(path)) return false;
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception &e) {
    util::throwError("%s: %s", path.c_str(), e.what());
  }
  if (!json.is_object()) util::throwError("%s: not a JSON object", path.c_str());
  for (const char *name : {"width", "height", "fps", "pixelFormat"})
    requiredField(json, name, path);
  RawVideoSidecar result;
  result.width = sizeField(json, "width", path);
  result.height = sizeField(json, "height", path);
  const nlohmann::json &fps = requiredField(json, "fps", path);
  if (!fps.is_number()) util::throwError("%s: Field `fps` must be a number.", path.c_str());
  const double fpsValue = fps.get<double>();
  result.fps = fpsValue > 0 ? fpsValue : 0.0;
  const nlohmann::json &pixelFormat = requiredField(json, "pixelFormat", path);
  if (!pixelFormat.is_string()) {
    util::throwError("%s: Field `pixelFormat` must be a string.", path.c_str());
  }
  result.pixelFormat = pixelFormat.get<std::string>();
  sidecar = result;
  return true;
}

// "yuv420p" gives "rgb24" with colorVideo and "gray" without; "bgr32" becomes "bgra" first and
// then goes the same way.
std::string decodedPixelFormat(const std::string &sourcePixelFormat, bool colorVideo) {
  const std::string source = byteOrderName(sourcePixelFormat);
  if (source == "rgba" || source == "gray16le" || source == "gray") return source;
  return colorVideo ? "rgb24" : "gray";
}

std::vector<std::string> ffmpegDecoderArguments(const std::string &path,
                                                const std::vector<std::string> &inputArguments,
                                                const std::string &outputPixelFormat,
                                                const std::string &videoFilter, bool verbose) {
  // Order carries meaning for ffmpeg: options ahead of "-i" describe the input, those after it the
  // output.
  std::vector<std::string> a = {"ffmpeg", "-hide_banner"};
  if (verbose) {
    a.insert(a.end(), {"-stats", "-loglevel", "verbose"});
  } else {
    a.insert(a.end(), {"-nostats", "-loglevel", "quiet"});
  }
  a.insert(a.end(), inputArguments.begin(), inputArguments.end());
  // "-vsync 0" passes frames through with their timestamps, without duplicating or dropping some
  // to reach a constant rate. The "-" at the end is standard output, the pipe that
  // FFMpegReader::read drains.
  a.insert(a.end(), {"-i", path, "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0"});
  if (!videoFilter.empty()) a.insert(a.end(), {"-vf", videoFilter});
  a.insert(a.end(), {"-pix_fmt", outputPixelFormat, "-"});
  return a;
}

std::unique_ptr<Reader> createReader(const VideoInputOptions &options) {
  std::unique_ptr<Reader> reader;
  if (options.isFrameFolder) {
    reader = std::make_unique<ImageReader>(options.path);
  } else if (!options.useFfmpeg) {
    util::throwError("Only ImageReader is supported in this build.");
  } else {
    reader = std::make_unique<FFMpegReader>(options);
  }
  if (!reader->isOpen()) util::throwError("Could not open video: %s", options.path.c_str());
  return reader;
}

}  // namespace recorder
