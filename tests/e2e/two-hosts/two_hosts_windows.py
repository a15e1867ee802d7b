#!/usr/bin/python3
"""What the windows' walk reads off the two hosts.

  two_hosts_windows.py code PICTURE
      prints the comparison code's groups as glyph signatures found in a sheet's PNG, one group a
      line, or nothing when the sheet shows no comparison code (the six tiles of the code share one fill
      colour and one size; the dark pixels inside each tile are its glyphs)
  two_hosts_windows.py same-code PICTURE PICTURE
      exits 0 when both sheets show six code groups with the same glyphs, 1 otherwise
  two_hosts_windows.py colour PICTURE R G B LEFT TOP RIGHT BOTTOM
      exits 0 when the rectangle holds at least 12 pixels of that colour, give or take 3 a channel (a
      status dot is about 40)
  two_hosts_windows.py fills PICTURE R G B LEFT TOP RIGHT BOTTOM
      exits 0 when nine in ten of the rectangle's pixels are of that colour (a page's background, not
      a tile of that colour on another page)
  two_hosts_windows.py bar PICTURE R G B LEFT TOP RIGHT BOTTOM WIDTH
      prints "X Y", the middle of the rows of the rectangle that hold at least WIDTH pixels of that
      colour (a wide button found by its fill, wherever the page lays it out, and not a smaller glyph or
      button of that colour on another page); exits 1 when no row does
  two_hosts_windows.py fingerprint < secret-tool output
      this host's own fingerprint: its trust store is named after it
  two_hosts_windows.py holds FINGERPRINT < secret-tool output
      exits 0 when the host's registry holds a registration whose keys have that fingerprint
"""
import base64
import hashlib
import json
import subprocess
import sys

TILE = (236, 238, 234)  # the code tiles' fill
DARK = 110  # a glyph's pixels are darker than this (grey level)


def rgb(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    width, height = map(int, size.stdout.split())
    data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return width, height, data


def pixels(path, want, rect):
    """The places in the rectangle of the picture whose colour is `want`, give or take 3 a channel."""
    width, height, data = rgb(path)
    left, top, right, bottom = rect
    found = []
    for y in range(max(top, 0), min(bottom, height)):
        for x in range(max(left, 0), min(right, width)):
            i = 3 * (y * width + x)
            if all(abs(data[i + c] - want[c]) <= 3 for c in range(3)):
                found.append((x, y))
    return found


def tiles(path):
    """The code tiles' rectangles, top to bottom and left to right, each with the glyph pixels in it."""
    width, height, data = rgb(path)
    fill = bytearray(width * height)
    for i in range(width * height):
        if data[3 * i] == TILE[0] and data[3 * i + 1] == TILE[1] and data[3 * i + 2] == TILE[2]:
            fill[i] = 1
    seen = bytearray(width * height)
    found = []
    for start in range(width * height):
        if not fill[start] or seen[start]:
            continue
        seen[start] = 1
        stack = [start]
        left, top, right, bottom, count = width, height, 0, 0, 0
        while stack:
            i = stack.pop()
            x, y = i % width, i // width
            count += 1
            left, right, top, bottom = min(left, x), max(right, x), min(top, y), max(bottom, y)
            for j in (i - 1 if x else -1, i + 1 if x + 1 < width else -1, i - width, i + width):
                if 0 <= j < width * height and fill[j] and not seen[j]:
                    seen[j] = 1
                    stack.append(j)
        # A tile holds four characters: wider than tall, and larger than the icons' squares.
        if right - left >= 50 and 30 <= bottom - top <= 80 and right - left > bottom - top:
            found.append((top, left, right, bottom))
    # Secondary buttons share the tiles' fill: the code's six tiles are the largest set of one size.
    sizes = {}
    for top, left, right, bottom in found:
        sizes.setdefault((right - left, bottom - top), []).append((top, left, right, bottom))
    found = max(sizes.values(), key=len) if sizes else []
    found.sort()
    result = []
    for top, left, right, bottom in found:
        glyphs = []
        for y in range(top, bottom + 1):
            for x in range(left, right + 1):
                i = 3 * (y * width + x)
                if (data[i] * 299 + data[i + 1] * 587 + data[i + 2] * 114) // 1000 < DARK:
                    glyphs.append((x - left, y - top))
        result.append(glyphs)
    return result


def signature(glyphs):
    """The glyph pixels moved to their own top-left corner: a tile's place and size do not count."""
    if not glyphs:
        return frozenset()
    x0 = min(x for x, _ in glyphs)
    y0 = min(y for _, y in glyphs)
    return frozenset((x - x0, y - y0) for x, y in glyphs)


def same(first, second):
    # Both renderings use one font at one size; a glyph edge may still fall a pixel apart.
    if not first or not second:
        return False
    return len(first ^ second) <= 0.05 * max(len(first), len(second))


def registry(text):
    for line in text.splitlines():
        if line.startswith("secret = "):
            start = line.find("{")
            if start >= 0:
                return json.loads(line[start:])
    return None


def main(argv):
    if argv[1:2] == ["code"] and len(argv) == 3:
        for glyphs in tiles(argv[2]):
            print(len(glyphs), hashlib.sha256(repr(sorted(signature(glyphs))).encode()).hexdigest()[:12])
        return 0
    if argv[1:2] == ["same-code"] and len(argv) == 4:
        first, second = tiles(argv[2]), tiles(argv[3])
        if len(first) != 6 or len(second) != 6:
            return 1
        return 0 if all(same(signature(a), signature(b)) for a, b in zip(first, second)) else 1
    if argv[1:2] == ["colour"] and len(argv) == 10:
        found = pixels(argv[2], tuple(int(v) for v in argv[3:6]), [int(v) for v in argv[6:10]])
        return 0 if len(found) >= 12 else 1
    if argv[1:2] == ["fills"] and len(argv) == 10:
        left, top, right, bottom = [int(v) for v in argv[6:10]]
        found = pixels(argv[2], tuple(int(v) for v in argv[3:6]), [left, top, right, bottom])
        return 0 if 10 * len(found) >= 9 * (right - left) * (bottom - top) else 1
    if argv[1:2] == ["bar"] and len(argv) == 11:
        rows = {}
        for x, y in pixels(argv[2], tuple(int(v) for v in argv[3:6]), [int(v) for v in argv[6:10]]):
            rows.setdefault(y, []).append(x)
        wide = {y: xs for y, xs in rows.items() if len(xs) >= int(argv[10])}
        if not wide:
            return 1
        xs = [x for row in wide.values() for x in row]
        print((min(xs) + max(xs)) // 2, (min(wide) + max(wide)) // 2)
        return 0
    text = sys.stdin.read()
    if argv[1:2] == ["fingerprint"] and len(argv) == 2:
        for line in text.splitlines():
            if line.startswith("attribute.service = ") and ".trust." in line:
                print(line.rsplit(".", 1)[1].strip())
                return 0
        return 1
    if argv[1:2] == ["holds"] and len(argv) == 3:
        stored = registry(text) or {}
        for registration in stored.get("registrations", []):
            keys = base64.b64decode(registration.get("keys", ""))
            if hashlib.sha256(keys).hexdigest().upper()[:32] == argv[2].upper():
                return 0
        return 1
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
