#!/usr/bin/env python3
"""Renders the host's images from their SVG sources in resources/: the wordmark at twice
its size (wordmark.png) and the application icon at its own 256 x 256 (kadro-host.png).

The host loads the PNGs so that it needs no SVG module at run time. Run this after
changing an SVG; it uses the system's librsvg and cairo through ctypes, so it needs
no Python packages.
"""
import ctypes
import ctypes.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESOURCES = ROOT / "resources"
# (source, image, scale)
IMAGES = [("wordmark.svg", "wordmark.png", 2.0), ("kadro-host.svg", "kadro-host.png", 1.0)]


class RsvgDimensions(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                ("em", ctypes.c_double), ("ex", ctypes.c_double)]


def library(name, soname):
    path = ctypes.util.find_library(name) or soname
    try:
        return ctypes.CDLL(path)
    except OSError:
        sys.exit(f"render-host-images: {soname} not found (Debian package librsvg2-2 / libcairo2)")


def main():
    rsvg = library("rsvg-2", "librsvg-2.so.2")
    cairo = library("cairo", "libcairo.so.2")
    rsvg.rsvg_handle_new_from_file.restype = ctypes.c_void_p
    rsvg.rsvg_handle_new_from_file.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    rsvg.rsvg_handle_get_dimensions.argtypes = [ctypes.c_void_p, ctypes.POINTER(RsvgDimensions)]
    rsvg.rsvg_handle_render_cairo.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    cairo.cairo_image_surface_create.restype = ctypes.c_void_p
    cairo.cairo_create.restype = ctypes.c_void_p
    cairo.cairo_create.argtypes = [ctypes.c_void_p]
    cairo.cairo_scale.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_double]
    cairo.cairo_surface_write_to_png.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    cairo.cairo_destroy.argtypes = [ctypes.c_void_p]
    cairo.cairo_surface_destroy.argtypes = [ctypes.c_void_p]

    for source, image, scale in IMAGES:
        render(rsvg, cairo, RESOURCES / source, RESOURCES / image, scale)


def render(rsvg, cairo, svg, png, scale):
    handle = rsvg.rsvg_handle_new_from_file(str(svg).encode(), None)
    if not handle:
        sys.exit(f"render-host-images: cannot read {svg}")
    dims = RsvgDimensions()
    rsvg.rsvg_handle_get_dimensions(handle, ctypes.byref(dims))
    width, height = int(dims.width * scale), int(dims.height * scale)
    surface = cairo.cairo_image_surface_create(0, width, height)  # CAIRO_FORMAT_ARGB32
    context = cairo.cairo_create(surface)
    cairo.cairo_scale(context, scale, scale)
    if not rsvg.rsvg_handle_render_cairo(handle, context):
        sys.exit("render-host-images: rendering failed")
    if cairo.cairo_surface_write_to_png(surface, str(png).encode()) != 0:
        sys.exit(f"render-host-images: cannot write {png}")
    cairo.cairo_destroy(context)
    cairo.cairo_surface_destroy(surface)
    print(f"render-host-images: {png.relative_to(ROOT)} {width}x{height}")


if __name__ == "__main__":
    main()
