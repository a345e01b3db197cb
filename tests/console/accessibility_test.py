"""The console as a screen reader and a keyboard user meet it: a real window on Xvfb, read through the
accessibility bus (AT-SPI), keys typed through the X server.

Run inside a D-Bus session of its own (dbus-run-session); the console and Xvfb run in a temporary folder
that is their home, so no setting of the user's is read or written. No device is needed.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

pyatspi = None  # imported once the session bus starts its services with this test's own environment

CONSOLE = sys.argv[1]


class Helper:
    """A process the test depends on, its error output kept in a file, so that when it dies the test ends
    at once saying so in the helper's own words instead of waiting out a limit."""

    def __init__(self, name, arguments, folder, **options):
        self.name = name
        self.log_path = os.path.join(folder, name.replace(" ", "-") + ".log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(arguments, stderr=log, **options)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read()[-4000:].decode(errors="replace").strip()

    def check(self):
        status = self.process.poll()
        if status is not None:
            raise AssertionError(f"{self.name} exited with status {status}:\n{self.output()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


HELPERS = []


def wait_for(what, find, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for helper in HELPERS:
            helper.check()
        found = find()
        if found is not None:
            return found
        time.sleep(0.1)
    raise AssertionError(f"{what} did not appear within {timeout} s")


def read_display(read_end, xvfb, timeout=20.0):
    """The display number Xvfb writes on -displayfd, read up to its newline: Xvfb writes the number and
    the newline separately, and exits when the second write finds the pipe closed."""
    text = b""
    deadline = time.monotonic() + timeout
    while not text.endswith(b"\n"):
        xvfb.check()
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"Xvfb gave no display number within {timeout} s:\n{xvfb.output()}")
        ready, _, _ = select.select([read_end], [], [], min(remaining, 0.1))
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                xvfb.process.wait(timeout=5)
                xvfb.check()
                raise AssertionError(f"Xvfb closed -displayfd without a display number:\n{xvfb.output()}")
            text += chunk
    return ":" + text.decode().strip()


def walk(node, depth=0):
    yield node
    if depth > 8:
        return
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child, depth + 1)


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def find(root, role, name):
    for node in walk(root):
        if node.getRoleName() == role and node.name == name:
            return node
    return None


def top_level_names(app):
    return sorted(app.getChildAtIndex(i).name for i in range(app.childCount) if app.getChildAtIndex(i) is not None)


def focused(app):
    for node in walk(app):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return node
    return None


def xdotool(display, *arguments):
    subprocess.run(["xdotool", *arguments], check=True, env={**os.environ, "DISPLAY": display})


def click(display, node):
    """A click in the middle of node, as a user makes it (there is no window manager to give focus)."""
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool(display, "mousemove", "--sync", str(extents.x + extents.width // 2), str(extents.y + extents.height // 2),
            "click", "1")


def main():
    home = tempfile.mkdtemp(prefix="velmora-a11y-")
    try:
        run(home)
    finally:
        for helper in reversed(HELPERS):
            helper.stop()
        shutil.rmtree(home, ignore_errors=True)


def run(home):
    read_end, write_end = os.pipe()
    try:
        xvfb = Helper("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                               "tcp"], home, pass_fds=(write_end,))
        HELPERS.append(xvfb)
        os.close(write_end)
        display = read_display(read_end, xvfb)
    finally:
        os.close(read_end)
    env = {
        **os.environ,
        "DISPLAY": display,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": home,
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "LANG": "C.UTF-8",
    }
    # The accessibility bus is started by D-Bus when first asked for (a second launcher of our own would
    # race it for the name and exit), with the session bus's environment: it is given this test's own
    # home, runtime folder and display first, so the bus's socket is not the one another copy of the
    # suite uses under a shared home.
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "UpdateActivationEnvironment",
                      GLib.Variant("(a{ss})", ({key: env[key] for key in ("DISPLAY", "HOME", "XDG_CONFIG_HOME",
                                                                            "XDG_RUNTIME_DIR")},)),
                      None, Gio.DBusCallFlags.NONE, -1, None)
    global pyatspi
    import pyatspi

    # The console looks for the bus once, as it starts: the bus and its registry must be up first, or
    # under load the console may come up before them and never be seen.
    wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0))
    HELPERS.append(Helper("the console", [CONSOLE, "--address", "127.0.0.1"], home, env=env))
    app = wait_for("the console on the accessibility bus", lambda: application("velmora"), timeout=40.0)
    dialog = wait_for("the console's window", lambda: find(app, "dialog", "velmora"))

    # The menu bar lists what lies beyond the original dialog.
    bar = wait_for("the menu bar", lambda: next((n for n in walk(dialog) if n.getRoleName() == "menu bar"), None))
    items = [n.name for n in walk(bar) if n.getRoleName() == "menu item"]
    for expected in ["通信记录(T)...", "命令集(K)...", "指令格式(O)", "文本(T)", "16进制字节(H)",
                     "原始字节，无帧头(R)", "关于 velmora(A)..."]:
        assert expected in items, f"{expected!r} not in the menu bar: {items}"

    # Every control has a name to be heard by.
    unnamed = [n.getRoleName() for n in walk(dialog)
               if n.getRoleName() in ("push button", "text", "menu item") and not n.name]
    assert not unnamed, f"controls without an accessible name: {unnamed}"

    command = find(dialog, "text", "Command to send")
    assert command is not None, "no command field"
    for keys, title in (("ctrl+k", "velmora commands"), ("ctrl+t", "velmora traffic")):
        # The shortcut works with the focus in the command field, where an edit field's own Ctrl+K
        # would delete to the end of the line.
        click(display, command)
        wait_for("the focus in the command field", lambda: command if focused(app) == command else None)
        before = command.queryText().getText(0, -1)
        xdotool(display, "key", "--clearmodifiers", keys)
        wait_for(f"the window {title!r} after {keys}",
                 lambda: title if title in top_level_names(app) else None)
        assert command.queryText().getText(0, -1) == before, f"{keys} changed the command field"
    print("accessibility: menu bar, names, Ctrl+K and Ctrl+T checked")


if __name__ == "__main__":
    main()
