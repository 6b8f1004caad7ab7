"""Bitmap.toArray for every format, stride and size, and Frame."""
import gc

import numpy as np
import pytest

# Native colour format values (the Python enum lists only some of them).
GRAY, RGB, RGBA, BGR, BGRA, GRAY16, FLOAT = 1, 2, 3, 5, 6, 7, 8

LAYOUTS = [
    # format, channels (0: a 2-D array), dtype, reported format
    (GRAY, 0, np.uint8, "GRAY"),
    (RGB, 3, np.uint8, "RGB"),
    (RGBA, 4, np.uint8, "RGBA"),
    (GRAY16, 0, np.uint16, "GRAY16"),
    # Made as BGR, the bitmap reports RGB.
    (BGR, 3, np.uint8, "RGB"),
]


def expected_pixels(records, width, height, channels, dtype):
    wide = dtype == np.uint16
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(max(channels, 1)),
                          indexing="ij")
    value = y * 31 + x * 7 + c * 3
    value = (value * 257) & 0xFFFF if wide else value & 0xFF
    assert value[0, 1, 0] == records.pixelValue(1, 0, 0, wide)
    value = value.astype(dtype)
    return value if channels else value[:, :, 0]


@pytest.mark.parametrize("fmt,channels,dtype,reported", LAYOUTS)
@pytest.mark.parametrize("padding", [0, 3])
def test_to_array(qv, records, fmt, channels, dtype, reported, padding):
    bitmap = records.bitmap(640, 400, fmt, padding)
    assert (bitmap.getWidth(), bitmap.getHeight()) == (640, 400)
    assert bitmap.getColorFormat() == getattr(qv.ColorFormat, reported)
    array = bitmap.toArray()
    shape = (400, 640, channels) if channels else (400, 640)
    assert array.shape == shape and array.dtype == dtype
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert np.array_equal(array, expected_pixels(records, 640, 400, channels, dtype))
    # A copy: writing it leaves the bitmap alone, and outlives the bitmap.
    array[...] = 0
    again = bitmap.toArray()
    assert again is not array
    assert np.array_equal(again, expected_pixels(records, 640, 400, channels, dtype))
    del bitmap
    gc.collect()
    assert again.sum() > 0


@pytest.mark.parametrize("fmt,channels,dtype,reported", LAYOUTS)
@pytest.mark.parametrize("width,height", [(0, 3), (4, 0), (0, 0)])
def test_to_array_of_empty_bitmaps(records, fmt, channels, dtype, reported, width, height):
    array = records.bitmap(width, height, fmt).toArray()
    assert array.shape == ((height, width, channels) if channels else (height, width))
    assert array.dtype == dtype


@pytest.mark.parametrize("fmt", [0, 4, FLOAT, 9])
def test_unsupported_formats(records, capfd, fmt):
    bitmap = records.bitmap(4, 3, fmt)
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == "Quorvex Unsupported color format: %d" % fmt
    assert capfd.readouterr().err == "Quorvex ERROR: Unsupported color format: %d\n" % fmt


def test_none_format_reads_as_the_enum_member(qv, records):
    assert records.bitmap(4, 3, 0).getColorFormat() == qv.ColorFormat.NONE


def test_frame(qv, records):
    bitmap = records.bitmap(8, 6, RGB)
    frame = records.frame(2, bitmap)
    assert frame.index == 2
    assert frame.image.getWidth() == 8
    assert np.array_equal(frame.image.toArray(), bitmap.toArray())
    for name in ("index", "cameraPose", "image"):
        with pytest.raises(AttributeError):
            setattr(frame, name, getattr(frame, name))
    pose = frame.cameraPose
    del frame
    gc.collect()
    assert pose.pose.time == 7.5 and pose.pose.position.z == 6.0
    assert isinstance(pose.camera, qv.Camera)


def test_frame_without_image(records):
    assert records.frame(0, None).image is None


def test_method_docstrings(qv):
    assert qv.Bitmap.toArray.__doc__.endswith("Returns array representation of the bitmap\n")
    assert qv.Bitmap.getColorFormat.__doc__.endswith(":class:`.ColorFormat`\n")
    assert qv.Frame.cameraPose.__doc__ == ":class:`.CameraPose` corresponding this camera"
