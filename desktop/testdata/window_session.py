"""The desktop window's session as its cases read it: the program's windows (xwininfo), the
screen's text (an "import" screenshot read by tesseract), switches and clicks."""
import os
import subprocess

from Xlib import X
from Xlib.ext import xtest

from xsession import Session


class WindowSession(Session):
    """The program's session with what the window cases read off the screen."""

    def windows(self):
        """The program's top-level windows larger than GTK's helper windows: (id, w, h, mapped)."""
        out = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True,
                             text=True).stdout
        found = []
        for line in out.splitlines():
            if '"Corvanet": ("corvanet-desktop"' not in line:
                continue
            wid = int(line.split()[0], 16)
            info = subprocess.run(["xwininfo", "-id", hex(wid)], env=self.env, capture_output=True,
                                  text=True).stdout
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
            w, h = int(fields["Width"]), int(fields["Height"])
            if w > 100:
                found.append((wid, w, h, "IsViewable" in fields.get("Map State", "")))
        return found

    def mapped(self):
        return [w for w in self.windows() if w[3]]

    def _ocr(self, *config):
        """What tesseract reads on the screen, read once as it is and once negated, so both
        light text on the dark unavailable page and dark text on the web UI come through."""
        shot = os.path.join(self.dir, "shot.png")
        subprocess.run(["import", "-window", "root", shot], env=self.env, check=True)
        text = ""
        for negate in ([], ["-negate"]):
            plain = os.path.join(self.dir, "plain.png")
            subprocess.run(["convert", shot, "-colorspace", "Gray", *negate, "-threshold", "50%",
                            plain], check=True)
            # One thread: OCR must not starve the program it reads under load.
            text += subprocess.run(["tesseract", plain, "-", *config], capture_output=True,
                                   text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        return text

    def screen_text(self):
        return self._ocr()

    def word_at(self, word):
        """The centre of a word on the screen (root coordinates), or None."""
        for line in self._ocr("tsv").splitlines():
            cells = line.split("\t")
            if len(cells) == 12 and cells[11].strip() == word:
                left, top, width, height = map(int, cells[6:10])
                return left + width // 2, top + height // 2
        return None

    def switch_right_of(self, x, y):
        """The first switch on the screen row y right of x: ("on" or "off", its centre), or
        None. Its track is 44 px wide, grey when off, blue when on."""
        shot = os.path.join(self.dir, "row.png")
        subprocess.run(["import", "-window", "root", "-crop", f"1600x1+0+{y}", shot],
                       env=self.env, check=True)
        pixels = subprocess.run(["convert", shot, "-depth", "8", "txt:-"], capture_output=True,
                                text=True, check=True).stdout.splitlines()[1:]
        tracks = {"off": ((0xCB, 0xD5, 0xE1), (0x47, 0x55, 0x69)),
                  "on": ((0x25, 0x63, 0xEB), (0x15, 0x5D, 0xFC))}
        for i, line in enumerate(pixels[x:], start=x):
            hexa = line.split()[2]
            rgb = tuple(int(hexa[k:k + 2], 16) for k in (1, 3, 5))
            for state, colours in tracks.items():
                if any(all(abs(a - b) <= 8 for a, b in zip(rgb, c)) for c in colours):
                    return state, (i + 22, y)
        return None

    def click(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()
