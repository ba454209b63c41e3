"""The X display as pixels, through libX11 alone (the test machine has no
screenshot tool): grab a rectangle, read a pixel, save a PNG; and the icons
a window gives the desktop, beside those drawn in an .ico file."""

import ctypes
import ctypes.util
import struct
import subprocess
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
            self.rows = []
            for r in range(height):
                line = raw[r * head.bytes_per_line:r * head.bytes_per_line + width * 4]
                rgb = bytearray(width * 3)
                rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                self.rows.append(bytes(rgb))
        finally:
            _x11.XCloseDisplay(handle)

    def __eq__(self, other):
        return isinstance(other, Shot) and self.rows == other.rows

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


def window_icons(env, window):
    """The icons the X window gives the desktop's taskbar and switcher
    (_NET_WM_ICON), by width: each a list of ARGB pixels, row by row."""
    out = subprocess.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"],
                         env=env, capture_output=True, text=True).stdout
    if "=" not in out:
        return {}
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    icons, at = {}, 0
    while at + 2 <= len(values):
        width, height = values[at:at + 2]
        icons[width] = values[at + 2:at + 2 + width * height]
        at += 2 + width * height
    return icons


def ico_images(path):
    """The images of an .ico file whose entries are 8-bit RGBA PNGs without
    filters (as host/resources/make_icon.py writes them), by width: each a
    list of ARGB pixels, row by row."""
    with open(path, "rb") as ico:
        data = ico.read()
    images = {}
    for entry in range(struct.unpack("<HHH", data[:6])[2]):
        width, _, _, _, _, _, size, offset = struct.unpack(
            "<BBBBHHII", data[6 + 16 * entry:22 + 16 * entry])
        width = width or 256
        png, at, compressed = data[offset:offset + size], 8, b""
        while at < len(png):
            length, kind = struct.unpack(">I4s", png[at:at + 8])
            if kind == b"IDAT":
                compressed += png[at + 8:at + 8 + length]
            at += 12 + length
        raw, stride = zlib.decompress(compressed), 1 + 4 * width
        pixels = []
        for y in range(width):
            row = raw[y * stride + 1:(y + 1) * stride]
            for x in range(width):
                r, g, b, a = row[4 * x:4 * x + 4]
                pixels.append(a << 24 | r << 16 | g << 8 | b)
        images[width] = pixels
    return images
