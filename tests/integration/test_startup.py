"""Start-up through the test launcher: the command line, the data folder,
the log, the installed version and the game start."""

import os
import re
import shutil
import unittest

import harness

NO_SERVER = "--manifest=http://127.0.0.1:9/x"
NOT_INSTALLED = "Couldn't get the current version from the update server, and the game isn't installed yet."
LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)")


def usage(program):
    return (f"Usage of {program}:\n"
            "  -channel string\n    \tthe update channel to follow from now on, remembered for later starts "
            "(\"default\" goes back); its manifest is the default one's with \"-<channel>\" before \".json\"\n"
            "  -console\n    \tprogress in the terminal, no window\n"
            "  -dir string\n    \twhere the game is kept (default: the player's data folder)\n"
            "  -manifest string\n    \twhere the manifest is (default \"http://127.0.0.1:9/manifest.json\")\n"
            "  -no-install\n    \trun from where it is, without copying itself into the data folder\n"
            "  -repair\n    \tcheck the installed game against its index, fetch what differs, then start it\n"
            "  -updated\n    \t(given by a launcher that just replaced itself: no second self-update)\n"
            "  -version\n    \tprint the launcher's version and exit\n")


def messages(log):
    """The messages of the log's stamped lines."""
    return [m.group(1) for m in map(LINE.fullmatch, log.splitlines()) if m]


class CommandLineTest(unittest.TestCase):
    def test_help_prints_usage_creates_nothing(self):
        for arg in ["--help", "-h", "-help=false"]:
            with self.subTest(arg=arg), harness.Sandbox() as box:
                res = box.run([arg, "--bogus"])
                self.assertEqual(res.returncode, 0)
                self.assertEqual(res.stderr, usage(harness.launcher()))
                self.assertEqual(res.stdout, "")
                self.assertEqual(os.listdir(box.xdg), [])

    def test_version_prints_the_version_and_does_nothing_else(self):
        for args in (["--version"], ["-version", "--console", "play"], ["--version=true", "--dir=made"]):
            with self.subTest(args=args), harness.Sandbox() as box:
                res = box.run(args)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "2\n", ""))
                # Run from outside the data folder, it neither logs nor installs itself.
                self.assertEqual(os.listdir(box.xdg), [])
                self.assertEqual(sorted(os.listdir(box.root)), ["home", "xdg"])

    def test_errors_exit_2_with_message_and_usage(self):
        cases = [
            (["--no-install", "--bogus"], "flag provided but not defined: -bogus"),
            (["--dir"], "flag needs an argument: -dir"),
            (["--console=maybe"], 'invalid boolean value "maybe" for -console: parse error'),
            (["---console"], "bad flag syntax: ---console"),
            (["-=1"], "bad flag syntax: -=1"),
        ]
        for args, message in cases:
            with self.subTest(args=args), harness.Sandbox() as box:
                res = box.run(args)
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stderr, message + "\n" + usage(harness.launcher()))
                self.assertEqual(os.listdir(box.xdg), [])

    def test_options_and_game_arguments(self):
        cases = [
            (["--console", "--", "--dir=/elsewhere"], ["--dir=/elsewhere"]),
            (["play", "--console"], ["play", "--console"]),
            (["--console", "false"], ["false"]),
            (["--console=false"], []),
            (["-console=false", "-", "a b", ""], ["-", "a b", ""]),
            (["--dir=", "--manifest", "--not-a-url", "x"], ["x"]),
        ]
        for args, game_args in cases:
            with self.subTest(args=args), harness.Sandbox() as box:
                game = box.install_game("1.0")
                res = box.run(["--no-install", NO_SERVER] + args)
                self.assertEqual(res.returncode, 0, res.stderr)
                record = box.game_record()
                self.assertIsNotNone(record)
                self.assertEqual(record["argv"], [game] + game_args)


class LogTest(unittest.TestCase):
    def test_line_format_and_stdout_copy(self):
        with harness.Sandbox() as box:
            box.install_game("1.0")
            res = box.run(["--no-install", NO_SERVER])
            self.assertEqual(res.returncode, 0, res.stderr)
            log = box.log()
            self.assertEqual(res.stdout, log)
            self.assertTrue(log.endswith("\n"))
            for line in log.splitlines():
                self.assertRegex(line, LINE)
            got = messages(log)
            self.assertEqual(got[0], "Quillhaven launcher 2 (linux)")
            self.assertTrue(got[1].startswith("no usable manifest ("), got)
            self.assertEqual(got[-1], "started " + os.path.join(box.data, "versions", "1.0", "Quillhaven.x86_64"))
            self.assertEqual(os.stat(os.path.join(box.data, "launcher.log")).st_mode & 0o777, 0o644)

    def test_unopenable_log_goes_to_stderr(self):
        with harness.Sandbox() as box:
            box.install_game("1.0")
            os.makedirs(os.path.join(box.data, "launcher.log"))
            res = box.run(["--no-install", NO_SERVER])
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertEqual(res.stdout, "")
            self.assertEqual(messages(res.stderr)[0], "Quillhaven launcher 2 (linux)")
            self.assertIsNotNone(box.game_record())

    def test_truncation(self):
        old = "2000/01/01 00:00:00 an earlier run\n"
        cases = [
            ("first-hand start empties", [], old, False),
            ("--no-install appends", ["--no-install"], old, True),
            ("--updated appends", ["--updated"], old, True),
            ("exactly 1 MiB is kept", ["--no-install"], "x" * (1 << 20), True),
            ("past 1 MiB is emptied", ["--updated", "--no-install"], "x" * ((1 << 20) + 1), False),
        ]
        for name, args, before, kept in cases:
            with self.subTest(name), harness.Sandbox() as box:
                box.install_game("1.0")
                path = os.path.join(box.data, "launcher.log")
                with open(path, "w") as f:
                    f.write(before)
                # Run from inside the data folder, so a first-hand start does
                # not install itself.
                exe = os.path.join(box.data, "quillhaven-launcher")
                shutil.copy(harness.launcher(), exe)
                res = box.run(args + [NO_SERVER], exe=exe)
                self.assertEqual(res.returncode, 0, res.stderr)
                log = box.log()
                self.assertEqual(log.startswith(before), kept)
                self.assertIn("Quillhaven launcher 2 (linux)\n", log)
                if not kept:
                    self.assertRegex(log.splitlines()[0], LINE)


class DataFolderTest(unittest.TestCase):
    def test_where_the_data_folder_is(self):
        with harness.Sandbox() as box:
            work = os.path.join(box.root, "work")
            os.makedirs(work)
            home_data = os.path.join(box.home, ".local", "share", "quillhaven")
            cases = [
                ("XDG_DATA_HOME", {}, [], box.data),
                ("empty XDG_DATA_HOME", {"XDG_DATA_HOME": ""}, [], home_data),
                ("HOME only", {"XDG_DATA_HOME": None}, [], home_data),
                ("neither: the working folder", {"XDG_DATA_HOME": None, "HOME": None}, [], work),
                ("relative --dir", {}, ["--dir", "rel/sub"], os.path.join(work, "rel", "sub")),
                ("empty --dir", {}, ["--dir="], box.data),
            ]
            for name, env, args, where in cases:
                with self.subTest(name):
                    res = box.run(["--no-install", NO_SERVER] + args, env=env, cwd=work)
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(NOT_INSTALLED, res.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(where, "launcher.log")), name)
                    self.assertEqual(os.stat(where).st_mode & 0o777, 0o755)
                    os.remove(os.path.join(where, "launcher.log"))

    def test_file_in_the_way(self):
        with harness.Sandbox() as box:
            blocker = os.path.join(box.root, "blocker")
            with open(blocker, "w") as f:
                f.write("x")
            for target in [blocker, os.path.join(blocker, "sub")]:
                with self.subTest(target=target):
                    res = box.run(["--no-install", NO_SERVER, "--dir=" + target])
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(blocker, res.stderr)
                    self.assertIn("not a directory", res.stderr.lower())
                    self.assertEqual(res.stdout, "")
            self.assertFalse(os.path.exists(os.path.join(box.xdg, "quillhaven")))

    def test_installed_version(self):
        cases = [
            ("CRLF", "1.0\r\n", True),
            ("spaces", "  1.0 \t\n", True),
            ("no newline", "1.0", True),
            ("empty", "", False),
            ("white space only", " \r\n\t", False),
            ("folder missing", "2.0\n", False),
            ("plain file", "file\n", False),
            ("symlinked folder", "linked\n", True),
        ]
        for name, current, started in cases:
            with self.subTest(name), harness.Sandbox() as box:
                box.install_game("1.0", current=False)
                versions = os.path.join(box.data, "versions")
                with open(os.path.join(versions, "file"), "w") as f:
                    f.write("")
                elsewhere = os.path.join(box.root, "elsewhere")
                shutil.copytree(os.path.join(versions, "1.0"), elsewhere)
                os.symlink(elsewhere, os.path.join(versions, "linked"))
                with open(os.path.join(box.data, "current"), "w") as f:
                    f.write(current)
                res = box.run(["--no-install", NO_SERVER])
                if started:
                    self.assertEqual(res.returncode, 0, res.stderr)
                    self.assertIsNotNone(box.game_record())
                else:
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(NOT_INSTALLED, res.stderr)
                    self.assertEqual(messages(box.log())[-1], NOT_INSTALLED)
                    self.assertIsNone(box.game_record(timeout=1))


    def test_a_tampered_current_counts_as_nothing_installed(self):
        for name in ["outside path", "fifo"]:
            with self.subTest(name), harness.Sandbox() as box:
                box.install_game("1.0", current=False)
                # A program outside the data folder, which must never start.
                box.install_game("../../../outside", current=False)
                current = os.path.join(box.data, "current")
                if name == "fifo":
                    os.mkfifo(current)
                else:
                    with open(current, "w") as f:
                        f.write("../../../outside\n")
                res = box.run(["--no-install", NO_SERVER], timeout=30)
                self.assertEqual(res.returncode, 1)
                self.assertIn(NOT_INSTALLED, res.stderr)
                self.assertIsNone(box.game_record(timeout=1))
                if name == "outside path":
                    self.assertIn('ignoring current: "../../../outside" is not a plain version name',
                                  messages(box.log()))


class GameStartTest(unittest.TestCase):
    def test_argv_cwd_and_environment(self):
        with harness.Sandbox() as box:
            game = box.install_game("1.0")
            env = {"PWD": "/player/pwd", "QH_EXTRA": "kept as is"}
            res = box.run(["--no-install", NO_SERVER, "--", "-windowed", "x y"], env=env)
            self.assertEqual(res.returncode, 0, res.stderr)
            record = box.game_record()
            self.assertEqual(record["argv"], [game, "-windowed", "x y"])
            self.assertEqual(record["cwd"], os.path.dirname(game))
            # No NVIDIA library here: the game's environment is the launcher's.
            self.assertEqual(record["env"], box.env(env))
            names = [e.split("=", 1)[0] for e in record["environ"]]
            self.assertEqual(len(names), len(set(names)))
            self.assertIn("started " + game, messages(box.log()))

    def test_igpu_switch_adds_nothing(self):
        with harness.Sandbox() as box:
            box.install_game("1.0")
            res = box.run(["--no-install", NO_SERVER], env={"GPU": "igpu"})
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertEqual(box.game_record()["env"], box.env({"GPU": "igpu"}))

    def test_missing_executable(self):
        with harness.Sandbox() as box:
            box.install_game("1.0", run_name="bin/other")
            res = box.run(["--no-install", NO_SERVER])
            self.assertEqual(res.returncode, 1)
            exe = os.path.join(box.data, "versions", "1.0", "Quillhaven.x86_64")
            message = "Couldn't start the game: start " + exe + ": No such file or directory"
            self.assertIn(message, res.stderr)
            got = messages(box.log())
            self.assertEqual(got[-1], message)
            self.assertFalse(any(m.startswith("started") for m in got))


if __name__ == "__main__":
    unittest.main()
