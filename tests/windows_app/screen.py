"""The X display as pixels, through libX11 alone (the test machine has no
screenshot tool): grab a rectangle, read a pixel, save a PNG."""

import ctypes
import ctypes.util
import struct
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XGetPixel.restype = ctypes.c_ulong
_x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2


class _XImage(ctypes.Structure):
    # The head of Xlib's XImage, up to the fields read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Shot:
    """An RGB copy of a rectangle of the display."""

    def __init__(self, display, x=0, y=0, width=1280, height=800):
        handle = _x11.XOpenDisplay(display.encode())
        if not handle:
            raise RuntimeError(f"cannot open display {display}")
        try:
            image = _x11.XGetImage(handle, _x11.XDefaultRootWindow(handle), x, y, width, height,
                                   _ALL_PLANES, _Z_PIXMAP)
            if not image:
                raise RuntimeError("XGetImage failed")
            head = ctypes.cast(image, ctypes.POINTER(_XImage)).contents
            if head.bits_per_pixel != 32:
                raise RuntimeError(f"{head.bits_per_pixel} bits per pixel")
            raw = ctypes.string_at(head.data, head.bytes_per_line * height)
            self.width, self.height = width, height
            # 24-bit TrueColor in 32-bit little-endian words: B, G, R, pad.
            self.rows = [bytes(raw[r * head.bytes_per_line + c * 4 + k]
                               for c in range(width) for k in (2, 1, 0))
                         for r in range(height)]
        finally:
            _x11.XCloseDisplay(handle)

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[x * 3:x * 3 + 3])

    def colours(self, x, y, width, height):
        """The distinct colours in a rectangle of the shot."""
        return {self.pixel(c, r) for r in range(y, y + height) for c in range(x, x + width)}

    def save_png(self, path):
        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        scanlines = b"".join(b"\0" + row for row in self.rows)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(scanlines, 6)))
            out.write(chunk(b"IEND", b""))
