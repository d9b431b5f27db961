"""The Windows launcher under Wine: where the test programs are, and running
them with the cached Wine prefix.

QH_WINDOWS_BUILD is the Windows test build (its tests/ folder holds the
launchers, the game and the PowerShell stand-in); QH_WINEPREFIX the prefix.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

import harness  # noqa: E402

BUILD = os.environ.get("QH_WINDOWS_BUILD", "")
PREFIX = os.environ.get("QH_WINEPREFIX", "")


def program(name):
    """A program of the Windows test build, by its file name."""
    path = os.path.join(BUILD, "tests", name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is not built (is QH_WINDOWS_BUILD set?)")
    return path


def windows_path(path):
    """The Windows name of a path of this machine: Wine's Z: drive is its root."""
    return "Z:" + os.path.abspath(path)


def wine_env(extra=None, search=None):
    """The environment of a Windows program: the cached prefix, no Wine
    chatter, no display, and search (a list of folders) first on the path."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if search:
        env["WINEPATH"] = ";".join(windows_path(f) for f in search)
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def command(exe, args):
    return ["wine", exe] + list(args)


def run(exe, args, env=None, cwd=None, timeout=120):
    return subprocess.run(command(exe, args), env=env, cwd=cwd, capture_output=True, text=True,
                          errors="replace", timeout=timeout, stdin=subprocess.DEVNULL)
