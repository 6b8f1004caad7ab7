// Images of a caller's front end: corner detection and point following are
// delegated to it, on the grey pixels of an inner camera image.
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

#include "quorvex/frontend.hpp"
#include "tracker/image/image.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// What all images of one factory share.
struct FrontendSharedData {
  explicit FrontendSharedData(std::unique_ptr<quorvex::Frontend> frontend)
      : frontend(std::move(frontend)) {}

  std::unique_ptr<quorvex::Frontend> frontend;
  // Written by the front end at every following request.
  std::vector<bool> trackStatus;
  // Conversion buffers between the tracker's and the public point type.
  std::vector<quorvex::PixelCoordinates> previousPoints;
  // Used by both requests: detection fills it with corners, while following passes predicted
  // positions in and takes results out. The contents mean nothing after the call, so images of one
  // factory can take turns with it.
  std::vector<quorvex::PixelCoordinates> points;
};

// Overwrites all of out and reuses its capacity, so the shared buffers stop growing once they have
// held the largest point set.
void toPublic(const std::vector<Feature::Point> &in, std::vector<quorvex::PixelCoordinates> &out) {
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i].x, in[i].y};
}

// The front end is handed a bare pointer with width and height: the rows must
// be packed.
const util::Bitmap &packedPixels(const Image &image) {
  const util::Bitmap &bitmap = image.getBitmap();
  // With 8-bit grey and no row padding, pixel (x, y) lies at byte y * width + x; at width 640,
  // pixel (5, 2) is byte 1285. Padded rows would shift every row after the first.
  QUORVEX_ASSERT(bitmap.asOpenCvMat().isContinuous() && bitmap.getChannelCount() == 1 &&
                 bitmap.getDataType() == util::Bitmap::DataType::UINT8);
  return bitmap;
}

// Wraps a camera image: pixels and visualisation come from the inner image, while corners and flow
// come from the front end. The inner image's own detector and flow are not called.
class FrontendBase final : public CpuImage {
 public:
  // The base class reads the size from inner before it is moved. innerCpu_ is then taken from
  // inner_, not from the emptied parameter, so inner_ must stay declared first.
  FrontendBase(std::unique_ptr<Image> inner, int cameraIndex, std::shared_ptr<const Camera> camera,
               FrontendSharedData &shared)
      : CpuImage(inner->width, inner->height, cameraIndex),
        inner_(std::move(inner)),
        innerCpu_(dynamic_cast<const CpuImage *>(inner_.get())),
        camera_(std::move(camera)),
        shared_(shared) {
    QUORVEX_ASSERT(innerCpu_ != nullptr);
  }

  // The already tracked points and the radius are not used: corners receives exactly what the
  // front end finds, including points close to existing tracks.
  void detectFeatures(const std::vector<Feature::Point> &, int,
                      std::vector<Feature::Point> &corners, TrackerVisualization *) override {
    const util::Bitmap &b = packedPixels(*inner_);
    std::vector<quorvex::PixelCoordinates> &found = shared_.points;
    found.clear();
    shared_.frontend->detect(b.getWidth(), b.getHeight(), b.getData(), found);
    corners.clear();
    for (const quorvex::PixelCoordinates &c : found) corners.push_back({c.x, c.y});
  }

  // Points go out and come back through the shared buffers, matched by index. The iteration count
  // is not passed on. If the front end returns wrong counts, the error is thrown before the
  // caller's points or status change.
  void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool useInitialFlow,
                 int) override {
    const auto *other = dynamic_cast<const FrontendBase *>(&previous);
    if (!other) util::throwError("A front-end image cannot track from an image of another kind.");
    const util::Bitmap &p = packedPixels(*other->inner_);
    const util::Bitmap &c = packedPixels(*inner_);
    // The two frames must be separate buffers, so an image cannot be tracked from itself.
    QUORVEX_ASSERT(p.getData() != c.getData());
    // The front end reads both images with the previous one's size.
    if (p.getWidth() != c.getWidth() || p.getHeight() != c.getHeight()) {
      util::throwError("Front-end images of %dx%d and %dx%d pixels cannot be tracked between.",
                       p.getWidth(), p.getHeight(), c.getWidth(), c.getHeight());
    }

    const std::size_t n = previousPoints.size();
    toPublic(previousPoints, shared_.previousPoints);
    // With useInitialFlow these are the predicted positions the front end starts from; afterwards
    // the same buffer holds its results.
    toPublic(points, shared_.points);
    std::vector<bool> &tracked = shared_.trackStatus;
    shared_.frontend->track(p.getWidth(), p.getHeight(), p.getData(), c.getData(),
                            shared_.previousPoints, shared_.points, tracked, useInitialFlow);
    // Both vectors belong to the front end during the call and it may resize them, so their
    // lengths are checked before they are indexed up to n.
    if (shared_.points.size() != n || tracked.size() != n) {
      util::throwError("The front end returned %zu points and %zu track statuses for %zu points.",
                       shared_.points.size(), tracked.size(), n);
    }

    points.resize(n);
    status.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      points[i] = {shared_.points[i].x, shared_.points[i].y};
      // Statuses {true, false, true} become tracked, flow failure, tracked. The position of a
      // failed point is copied too, so callers must look at the status before using it.
      status[i] = tracked[i] ? STATUS_TRACKED : STATUS_FLOW;
    }
  }

  // These images have no depth frame, so asking for a depth is a programming error.
  float getDepth(const Feature::Point &) const override { util::throwInternalError(__LINE__); }

  bool hasBitmap() const override { return true; }
  bool isPreTracked() const override { return false; }
  bool isPlainCameraImage() const override { return true; }
  // No pixels are compared: every front-end frame counts as new, even an exact repeat.
  bool differsFrom(const Image &) const override { return true; }
  const util::Bitmap &getBitmap() const override { return inner_->getBitmap(); }
  std::shared_ptr<const util::Bitmap> getSharedBitmap() const override {
    return inner_->getSharedBitmap();
  }
  std::shared_ptr<const Camera> getCamera() const override { return camera_; }
  std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat &out, int kind) const override { inner_->visualize(out, kind); }
  const cv::Mat &getMat() const override { return innerCpu_->getMat(); }

 private:
  // Declared before the camera, so that the camera goes first.
  const std::unique_ptr<Image> inner_;
  // The inner image seen as a CpuImage, for access to its matrix; inner_ owns it.
  const CpuImage *const innerCpu_;
  const std::shared_ptr<const Camera> camera_;
  FrontendSharedData &shared_;
};

// Images keep references to the shared record here and to data of the inner factory, so they must
// be destroyed before this factory.
class FrontendFactoryImplementation final : public Image::FrontendFactory {
 public:
  FrontendFactoryImplementation(std::unique_ptr<quorvex::Frontend> frontend,
                                const odometry::Parameters &parameters)
      : imageFactory_(Image::Factory::create(parameters)),
        sharedData_(std::make_unique<FrontendSharedData>(std::move(frontend))) {}

  std::unique_ptr<Image> createImage(const util::Bitmap &bitmap,
                                     std::shared_ptr<const Camera> camera, int cameraIndex,
                                     const std::vector<Eigen::Matrix4d> &extrinsics) override {
    // The camera is copied into the inner call because the wrapper needs it as well; only the
    // second use may move it.
    std::unique_ptr<Image> inner =
        imageFactory_->createImage(bitmap, camera, cameraIndex, extrinsics);
    return std::make_unique<FrontendBase>(std::move(inner), cameraIndex, std::move(camera),
                                          *sharedData_);
  }

 private:
  // The shared record (with the front end) goes before the inner factory.
  const std::unique_ptr<Image::Factory> imageFactory_;
  const std::unique_ptr<FrontendSharedData> sharedData_;
};

}  // namespace

Image::FrontendFactory::~FrontendFactory() = default;

// Takes ownership of the front end and refuses null here, since images call it without a further
// check. The parameters are kept by reference in the inner factory and must outlive the result.
std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::create(
    std::unique_ptr<quorvex::Frontend> frontend, const odometry::Parameters &parameters) {
  if (!frontend) util::throwError("The front-end image factory needs a front end.");
  return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

}  // namespace tracker
