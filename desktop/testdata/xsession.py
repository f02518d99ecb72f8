"""An X server and a session bus of their own for the desktop app's tests, and the case runner.

Every process a case starts is a child of the test process that dies with it (PR_SET_PDEATHSIG)
and belongs to its process group, which the runner ends as a whole when the cases end or the run
is stopped, so a failing case never leaves an X server, a bus or the app running.
"""
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from Xlib import display

# Only a broken run waits this long: under load a window takes tens of seconds to show.
LIMIT = 240.0
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args, **kwargs):
    """A child process that the test's end takes with it."""
    return subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)


def wait_for(what, check, limit=LIMIT, every=0.2):
    """Polls check until it gives a true value; the limit only bounds a broken run."""
    start = time.monotonic()
    end = start + limit
    while time.monotonic() < end:
        value = check()
        if value:
            if os.environ.get("CV_TEST_TRACE"):
                print(f"  {what}: {time.monotonic() - start:.1f} s", flush=True)
            return value
        time.sleep(every)
    raise AssertionError(f"gave up waiting for {what}")


def read_line(stream, what, limit=LIMIT):
    """The next line of a child's output pipe, waiting at most limit."""
    if not select.select([stream], [], [], limit)[0]:
        raise AssertionError(f"gave up waiting for {what}")
    return stream.readline()


def stop(process, limit=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# A session bus of another user that the test (root) may join too.
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
"""


class Session:
    """An X server of the given height and a session bus, with the program's environment. With
    a user ((uid, gid)), the program, its bus and its folders belong to that user."""

    def __init__(self, program, height=1080, user=None):
        self.program = program
        self.user = user
        self.dir = tempfile.mkdtemp(prefix="corvanet-desktop-test-")
        self.processes = []
        self.apps = []
        self.x = None
        try:
            self._start(height)
        except BaseException:
            self.close()
            raise

    def _start(self, height):
        os.chmod(self.dir, 0o700)
        os.makedirs(os.path.join(self.dir, "home"))
        read, write = os.pipe()
        xvfb = spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", f"1600x{height}x24",
                      "-nolisten", "tcp"],
                     pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number, HOME=os.path.join(self.dir, "home"),
                        XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        # The bus lives as long as the session; programs join it through its address.
        config = ["--session"]
        if self.user:
            self.own(self.dir)
            config = ["--config-file", os.path.join(self.dir, "bus.conf")]
            with open(config[1], "w") as f:
                f.write(_BUS_CONFIG)
        bus = spawn(["dbus-daemon", *config, "--nofork", "--print-address"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env,
                    **self._as_user())
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.x = display.Display(self.env["DISPLAY"])
        # A window that went away between listing and use is no failure of the program.
        self.x.set_error_handler(lambda *args: None)

    def _as_user(self):
        if not self.user:
            return {}
        return {"user": self.user[0], "group": self.user[1], "extra_groups": []}

    def own(self, path):
        """Gives path and everything under it to the session's user."""
        for root, folders, files in os.walk(path):
            for name in [root] + [os.path.join(root, n) for n in folders + files]:
                os.lchown(name, *self.user)

    def launch(self, *args, **kwargs):
        app = spawn([self.program, *args], env=self.env, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, **self._as_user(), **kwargs)
        self.apps.append(app)
        return app

    def start(self, args, **kwargs):
        """Another process of the session (a stand-in service), ended with it."""
        process = spawn(args, env=self.env, **kwargs)
        self.processes.insert(0, process)
        return process

    def close(self):
        for app in self.apps:
            stop(app)
        if self.x is not None:
            self.x.close()
        for process in self.processes:
            stop(process)
        shutil.rmtree(self.dir, ignore_errors=True)


def _end_group(*_):
    """Ends every process of the run's group but the runner itself."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        os.killpg(os.getpgrp(), signal.SIGTERM)
    except OSError:
        pass


def run_cases(cases, names):
    """Runs the named cases (all when none), reporting each; exits 1 when one failed."""
    try:
        os.setpgrp()
    except OSError:  # already a session leader, hence a group leader
        pass
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    failed = []
    try:
        for name in names or list(cases):
            try:
                cases[name]()
                print(f"ok   {name}", flush=True)
            except Exception as e:  # report every case
                failed.append(name)
                print(f"FAIL {name}: {e!r}", flush=True)
                traceback.print_exc()
    finally:
        _end_group()
    sys.exit(1 if failed else 0)
