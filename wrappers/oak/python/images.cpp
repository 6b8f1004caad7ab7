// Python classes of the public image and of a camera frame carrying one.
#include <memory>

#include "bindings.hpp"
#include "quorvex/bitmap.hpp"
#include "quorvex/frame.hpp"

namespace quorvex_python {

void registerImages(py::module_ &scope) {
  using quorvex::Bitmap;
  using quorvex::Frame;
  py::class_<Bitmap, std::shared_ptr<Bitmap>>(scope, "Bitmap",
                                              "Represents a grayscale or RGB bitmap")
      .def("toArray", &bitmapToNumpy, "Returns array representation of the bitmap")
      .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
      .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
      .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");

  py::class_<Frame, std::shared_ptr<Frame>>(scope, "Frame", "A camera frame with a pose")
      .def_readonly("index", &Frame::index, "Camera index")
      // A view into the frame that keeps the frame alive.
      .def_readonly("cameraPose", &Frame::cameraPose,
                    ":class:`.CameraPose` corresponding this camera")
      .def_readonly("image", &Frame::image,
                    ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace quorvex_python
