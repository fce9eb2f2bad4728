#!/usr/bin/env python3
"""Renders an SVG of `plughost plot` in a real browser and checks the picture.

Usage: check_svg_render.py SVG VALUES.csv [--failure FROM:TO:MESSAGE]...

The picture is rendered by Debian's headless Chromium (rsvg-convert where
Chromium cannot run) and decoded here (PNG, standard library only).  It
must not be blank; the first curve's colour must be found where the values
in VALUES.csv (an eval CSV: the one argument column that varies is x, the result is last) say, and
mostly not 30 pixels off it; a failing stretch FROM:TO must be shaded, and
its MESSAGE must be in the SVG.  The plot area's position and data ranges
are read from the SVG's plot-area element.
"""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

CURVE = (0x1F, 0x5F, 0xA8)
SHADING = (0xF6, 0xD6, 0xD2)


def render(svg, png, width, height):
    """Renders with Chromium, else rsvg-convert; returns the renderer used.
    PLUG_SVG_RENDERER=rsvg-convert takes the latter even where Chromium runs."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if os.environ.get("PLUG_SVG_RENDERER") == "rsvg-convert":
        chromium = None
    if chromium:
        with tempfile.TemporaryDirectory() as profile:
            command = [chromium, "--headless", "--disable-gpu", "--hide-scrollbars",
                       "--force-device-scale-factor=1", "--user-data-dir=" + profile,
                       f"--window-size={width},{height}", "--screenshot=" + png,
                       "file://" + os.path.abspath(svg)]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=90, check=False)
        if os.path.exists(png) and os.path.getsize(png) > 0:
            return "chromium"
    rsvg = shutil.which("rsvg-convert")
    if rsvg:
        subprocess.run([rsvg, "-w", str(width), "-h", str(height), "-b", "white", "-o", png, svg],
                       check=True, timeout=90)
        return "rsvg-convert"
    sys.exit("neither chromium nor rsvg-convert can render " + svg +
             " (scripts/install-deps.sh installs chromium)")


def decode_png(path):
    """The pixels of an 8-bit RGB or RGBA PNG, as rows of (r, g, b)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(path + " is not a PNG")
    position, idat, header = 8, b"", None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: PNG of depth {depth}, colour type {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def near(pixel, colour, tolerance):
    return sum((a - b) ** 2 for a, b in zip(pixel, colour)) <= tolerance ** 2


def found(pixels, x, y, colour, radius=3, tolerance=90):
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            yy, xx = int(round(y)) + dy, int(round(x)) + dx
            if 0 <= yy < len(pixels) and 0 <= xx < len(pixels[0]) and \
                    near(pixels[yy][xx], colour, tolerance):
                return True
    return False


def main():
    arguments = sys.argv[1:]
    failures = []
    while "--failure" in arguments:
        at = arguments.index("--failure")
        failures.append(arguments[at + 1])
        del arguments[at:at + 2]
    if len(arguments) != 2:
        sys.exit(__doc__)
    svg_path, values_path = arguments
    svg = open(svg_path, encoding="ascii").read()  # nothing but ASCII
    if re.search(r"<script|href=|@import|url\((?!#)", svg):
        sys.exit(svg_path + " refers to something outside itself or holds a script")
    size = re.search(r'<svg[^>]* width="(\d+)" height="(\d+)"', svg)
    area = re.search(r'<rect id="plot-area" x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" '
                     r'height="([\d.]+)"[^>]* data-x-low="([^"]+)" data-x-high="([^"]+)" '
                     r'data-y-low="([^"]+)" data-y-high="([^"]+)" data-x-log="(\d)" '
                     r'data-y-log="(\d)"', svg)
    if not size or not area:
        sys.exit(svg_path + " has no size or no plot area")
    width, height = int(size.group(1)), int(size.group(2))
    left, top, area_width, area_height = (float(area.group(i)) for i in range(1, 5))
    x_low, x_high, y_low, y_high = (float(area.group(i)) for i in range(5, 9))
    x_log, y_log = area.group(9) == "1", area.group(10) == "1"

    def scale(v, low, high, log):
        if log:
            return (math.log10(v) - math.log10(low)) / (math.log10(high) - math.log10(low))
        return (v - low) / (high - low)

    def to_pixel(x, y):
        return (left + scale(x, x_low, x_high, x_log) * area_width,
                top + area_height - scale(y, y_low, y_high, y_log) * area_height)

    with tempfile.TemporaryDirectory() as work:
        png = os.path.join(work, "picture.png")
        renderer = render(svg_path, png, width, height)
        pixels = decode_png(png)
    if len(pixels) != height or len(pixels[0]) != width:
        sys.exit(f"{svg_path}: rendered {len(pixels[0])}x{len(pixels)}, not {width}x{height}")

    problems = []
    inked = sum(1 for row in pixels for p in row if not near(p, (255, 255, 255), 30))
    curve = sum(1 for row in pixels for p in row if near(p, CURVE, 60))
    if inked < width * height // 100 or curve < 200:
        problems.append(f"nearly blank: {inked} pixels drawn, {curve} in the curve's colour")

    points = []
    rows = [[float(f) for f in line.split(",")] for line in open(values_path).read().splitlines()[1:]]
    # x is the argument that varies; the result is the last column.
    column = next((k for k in range(len(rows[0]) - 1) if len({r[k] for r in rows}) > 1), 0) \
        if rows else 0
    for fields in rows:
        x, y = fields[column], fields[-1]
        if math.isfinite(x) and math.isfinite(y) and (not x_log or x > 0) and \
                (not y_log or y > 0) and x_low <= x <= x_high and y_low <= y <= y_high:
            points.append(to_pixel(x, y))
    if len(points) < 10:
        problems.append(f"only {len(points)} values of {values_path} fall in the plot area")
    else:
        on = sum(found(pixels, px, py, CURVE) for px, py in points)
        off = sum(found(pixels, px, py + (30 if py < top + area_height / 2 else -30), CURVE)
                  for px, py in points)
        if on < 0.95 * len(points):
            problems.append(f"the curve is where the values are at {on} of {len(points)} points")
        if off > 0.5 * on:
            problems.append(f"the curve is also 30 pixels off the values at {off} points")

    for failure in failures:
        start, stop, message = failure.split(":", 2)
        middle = (float(start) + float(stop)) / 2
        px = left + scale(middle, x_low, x_high, x_log) * area_width
        if not found(pixels, px, top + area_height * 0.6, SHADING, radius=2, tolerance=12):
            problems.append(f"no shading at {middle}, inside the failing stretch {start}:{stop}")
        escaped = message.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        if ">" + escaped + "<" not in svg.replace("</text>", "<"):
            problems.append(f"the message {message!r} is not in the picture")

    name = os.path.basename(svg_path)
    if problems:
        for problem in problems:
            print(f"FAIL: {name} ({renderer}): {problem}")
        return 1
    print(f"{name}: {renderer} rendered {width}x{height}, {inked} pixels drawn, "
          f"the curve at {len(points)} values")
    return 0


if __name__ == "__main__":
    sys.exit(main())
