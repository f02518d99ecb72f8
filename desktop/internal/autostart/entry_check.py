#!/usr/bin/python3
"""Checks an autostart file with the desktop's own readers.

entry_check.py entry FILE EXE: desktop-file-validate passes FILE, and its Exec, read by GLib's key
file and shell parsers with field codes expanded, is [EXE, "--hide"], as Gio's DesktopAppInfo reads it.
entry_check.py windows LINE ARG...: subprocess.list2cmdline of the ARGs is LINE.
"""
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main():
    if sys.argv[1] == "entry":
        path, exe = sys.argv[2], sys.argv[3]
        check = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        if check.returncode != 0 or check.stdout.strip():
            sys.exit(f"desktop-file-validate: {check.stdout}{check.stderr}")
        keys = GLib.KeyFile()
        keys.load_from_file(path, GLib.KeyFileFlags.NONE)
        exec_line = keys.get_string("Desktop Entry", "Exec")
        ok, argv = GLib.shell_parse_argv(exec_line)
        # Launching expands the field code "%%" of each argument to "%".
        argv = [a.replace("%%", "%") for a in argv]
        if not ok or argv != [exe, "--hide"]:
            sys.exit(f"Exec reads as {argv!r}, want {[exe, '--hide']!r}")
        # Gio looks the unexpanded first argument up as a program, so it loads entries only
        # for executables without "%".
        if "%" not in exe:
            info = Gio.DesktopAppInfo.new_from_filename(path)
            if info is None or info.get_commandline() != exec_line:
                sys.exit("Gio does not read the entry's Exec")
    elif sys.argv[1] == "windows":
        want = subprocess.list2cmdline(sys.argv[3:])
        if sys.argv[2] != want:
            sys.exit(f"command line {sys.argv[2]!r}, list2cmdline gives {want!r}")
    else:
        sys.exit("usage: entry_check.py entry FILE EXE | windows LINE ARG...")


main()
