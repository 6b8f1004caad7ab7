/*
 * Turns a generated sequence into folders, text files and PNG images on disk. The calling thread
 * first writes the calibration, the IMU samples, the truth and each camera's description, one
 * after another. The images, when the configuration asks for them, follow from a group of threads
 * that share a frame counter and one slot for the first error. All of these threads read the same
 * const sequence, so its frame rendering has to stand concurrent calls. Rows of the camera lists
 * and names of the image files go through the same time conversion, which ties a row to its file.
 */
#include "synthetic/sequence_writer.hpp"

#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "util/checked_file.hpp"
#include "util/logging.hpp"

namespace synthetic {

namespace fs = std::filesystem;

namespace {

// The negated comparison refuses NaN as well, which `seconds < 0.0` would let through. Rounding to
// the nearest integer matters because most decimal times have no exact double: a product just
// below 50000000 still gives 50000000, where a cast would give 49999999.
long long nanoseconds(double seconds) {
  if (!(seconds >= 0.0)) {
    util::throwError("time %.6f s is negative and cannot be written as a time stamp", seconds);
  }
  return std::llround(seconds * 1e9);
}

// Checked through its close: a failure names the file and the system's reason.
void writeText(const fs::path &path, const std::string &text) {
  util::writeFile(path.string(), text);
}

// The result of the creation is not looked at; what counts is whether a folder is there
// afterwards. So an existing folder is a success, and a plain file at that path is an error.
void makeFolder(const fs::path &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!fs::is_directory(path, ec)) throw util::makeError("cannot create folder " + path.string());
}

// OpenCV's encoder: about four times faster than LodePNG's at the same size,
// which matters for hundreds of frames. Encoded in memory and written by the
// checked writer, so that a failed write names the file and the system's
// reason; not synced, which would hold up every frame.
void writePng(const fs::path &path, const cv::Mat &image) {
  std::vector<uchar> bytes;
  // Stays false when the encoder throws, so that an exception and a plain false return end in the
  // same error below; only the exception adds a reason to it.
  bool encoded = false;
  std::string reason;
  try {
    encoded = cv::imencode(".png", image, bytes);
  } catch (const cv::Exception &e) {
    reason = std::string(": ") + e.what();
  }
  if (!encoded) throw util::makeError("cannot encode " + path.string() + " as PNG" + reason);
  util::CheckedFile file(path.string(), "", util::CheckedFile::Sync::NO);
  file.stream().write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
  file.commit();
}

// The identity T_BS makes the body frame the IMU's own frame. The precision counts significant
// digits, not decimals: with the stream's default of six, a rate of 200.12345 would be written as
// 200.123.
std::string imuYaml(const ImuNoise &noise, double rate) {
  std::ostringstream s;
  s << std::setprecision(10);
  s << "%YAML:1.0\n"
    << "sensor_type: imu\n"
    << "comment: synthetic IMU\n"
    << "T_BS:\n  cols: 4\n  rows: 4\n"
    << "  data: [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]\n"
    << "rate_hz: " << rate << "\n"
    << "gyroscope_noise_density: " << noise.gyroscopeNoiseDensity << "\n"
    << "gyroscope_random_walk: " << noise.gyroscopeRandomWalk << "\n"
    << "accelerometer_noise_density: " << noise.accelerometerNoiseDensity << "\n"
    << "accelerometer_random_walk: " << noise.accelerometerRandomWalk << "\n";
  return s.str();
}

}  // namespace

// Both arguments are checked before the first folder is made. Nothing is removed on an error:
// files written up to then stay, and a caller that wants all or nothing has to arrange it.
void writeSequenceFolder(const Sequence &sequence, const std::string &folder, int threads,
                         const std::function<void()> &interruption) {
  if (folder.empty()) throw util::makeValueError("the output folder must be named");
  if (threads < 1)
    throw util::makeValueError("Invalid value for threads: " + std::to_string(threads));
  const fs::path root(folder);
  const fs::path mav = root / "mav0";
  makeFolder(mav / "imu0");
  makeFolder(mav / "gt0");

  {
    std::ostringstream s;
    writeCalibrationJson(sequence.rig(), s);
    writeText(root / "calibration.json", s.str());
  }
  writeText(mav / "imu0" / "sensor.yaml", imuYaml(sequence.imuNoise(), sequence.config().imuRate));

  std::ostringstream imu, truth;
  imu << "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
         "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n";
  truth << "#timestamp, p_RS_R_x [m], p_RS_R_y [m], p_RS_R_z [m], q_RS_w [], q_RS_x [], "
           "q_RS_y [], q_RS_z [], v_RS_R_x [m s^-1], v_RS_R_y [m s^-1], v_RS_R_z [m s^-1], "
           "b_w_RS_S_x [rad s^-1], b_w_RS_S_y [rad s^-1], b_w_RS_S_z [rad s^-1], "
           "b_a_RS_S_x [m s^-2], b_a_RS_S_y [m s^-2], b_a_RS_S_z [m s^-2]\n";
  // Applies to the floating-point columns only; the stamps are integers and keep all their digits.
  imu << std::setprecision(10);
  truth << std::setprecision(10);
  for (const ImuSample &sample : sequence.imuSamples()) {
    const long long stamp = nanoseconds(sample.time);
    const Eigen::Vector3d &w = sample.gyroscope, &a = sample.accelerometer;
    imu << stamp << ',' << w.x() << ',' << w.y() << ',' << w.z() << ',' << a.x() << ',' << a.y()
        << ',' << a.z() << '\n';
    // Evaluated at the sample's own time, so truth and IMU rows pair one to one under the same
    // stamp. The biases come from the sample, not from this state.
    const BodyState s = sequence.bodyState(sample.time);
    const Eigen::Quaterniond &q = s.orientation;
    const Eigen::Vector3d &bg = sample.gyroscopeBias, &ba = sample.accelerometerBias;
    // The quaternion goes out scalar first, as the header row names it; Eigen's own coefficient
    // order has w last.
    truth << stamp << ',' << s.position.x() << ',' << s.position.y() << ',' << s.position.z() << ','
          << q.w() << ',' << q.x() << ',' << q.y() << ',' << q.z() << ',' << s.velocity.x() << ','
          << s.velocity.y() << ',' << s.velocity.z() << ',' << bg.x() << ',' << bg.y() << ','
          << bg.z() << ',' << ba.x() << ',' << ba.y() << ',' << ba.z() << '\n';
  }
  writeText(mav / "imu0" / "data.csv", imu.str());
  writeText(mav / "gt0" / "data.csv", truth.str());

  const size_t cameras = sequence.rig().cameras.size();
  const bool images = sequence.config().renderImages;
  for (size_t c = 0; c < cameras; ++c) {
    const fs::path camera = mav / ("cam" + std::to_string(c));
    // Made here for every camera, before the threads start, so that they only have to write files
    // into it.
    makeFolder(camera / "data");
    std::ostringstream yaml, list;
    writeEurocCameraYaml(sequence.rig().cameras[c], static_cast<int>(c),
                         sequence.config().frameRate, yaml);
    writeText(camera / "sensor.yaml", yaml.str());
    list << "#timestamp [ns],filename\n";
    for (double t : sequence.frameTimes()) {
      const long long stamp = nanoseconds(t);
      // A frame at 0.05 s gives the row `50000000,50000000.png`. The rendering threads build the
      // file name from the frame set's time in the same way, so both times must agree.
      list << stamp << ',' << stamp << ".png\n";
    }
    // Without images the list would name files that do not exist, so it is left out.
    if (images) writeText(camera / "data.csv", list.str());
  }
  if (!images) return;

  // Frame sets are independent: render and write them on several threads;
  // the first error stops the others and is raised here.
  std::atomic<int> nextIndex{0};
  // Guards `error` while the threads run; the counter is atomic and needs no lock.
  std::mutex errorMutex;
  std::exception_ptr error;
  const auto work = [&]() {
    while (true) {
      // Hands each index to one thread. Every thread takes one index past the end before it stops:
      // 10 frame sets on 4 threads leave the counter at 14.
      const int index = nextIndex++;
      if (index >= sequence.frameCount()) return;
      try {
        // Called inside the try, so what it throws is handled like a failed render or write. With
        // several threads it can run on more than one at once.
        if (interruption) interruption();
        const std::shared_ptr<const FrameSet> set = sequence.renderFrameSet(index);
        const std::string name = std::to_string(nanoseconds(set->time)) + ".png";
        for (size_t c = 0; c < cameras; ++c) {
          writePng(mav / ("cam" + std::to_string(c)) / "data" / name, set->images[c]);
        }
      } catch (...) {
        // An exception that left a thread's function would end the process, so the first is kept
        // and later ones are dropped. Moving the counter to the end makes the other threads stop
        // at their next turn; a frame set already begun is still finished.
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error) error = std::current_exception();
        nextIndex = sequence.frameCount();
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread does a share of the work itself: with `threads` at 1
  // no thread is started.
  for (int i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  // The threads hold references to this function's local variables, so they must end before it
  // returns or throws. After the joins `error` can be read without the lock.
  for (std::thread &t : workers) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace synthetic
