#!/usr/bin/env python3
"""The layering and compile-time checks on small trees and logs made for each case."""

import importlib.machinery
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

RANKS = """\
base:
  base
low:
  low/*
high:
  high/*
"""


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def run(argv):
    done = subprocess.run([sys.executable] + argv, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class LayeringTest(unittest.TestCase):
    # Every case starts from these packages: base, low/a (which may use base), low/b and
    # high/h; each case adds or replaces files.
    TREE = {
        "layers": RANKS,
        "base/CMakeLists.txt": "norvak_package(base)\n",
        "base/error.h": "#pragma once\n",
        "low/a/CMakeLists.txt": "norvak_package(a DEPS norvak::b)\n",
        "low/a/a.h": '#include "base/error.h"\n#include <vector>\n',
        "low/b/CMakeLists.txt": "norvak_package(b)\n",
        "low/b/b.h": "#pragma once\n",
        "high/h/CMakeLists.txt": "norvak_package(h DEPS norvak::a\n  TEST_DEPS norvak::b)  # tests only\n",
        "high/h/h.cpp": '#include "low/a/a.h"\n#include "h_local.h"\n',
        "high/h/h_local.h": "#pragma once\n",
        "layout": "# the map\nbase: the ground\nlow: low libraries\nhigh: high libraries\n",
    }

    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**self.TREE, **files})
            return run([os.path.join(HERE, "layering"), "--root", root, "--ranks", os.path.join(root, "layers"),
                        "--layout", os.path.join(root, "layout")])

    def test_rules(self):
        cases = [
            ("declared includes, base unnamed, relative and system headers", {}, 0, ["ok"]),
            ("a test includes what only TEST_DEPS names", {"high/h/h_test.cpp": '#include "low/b/b.h"\n'}, 0, ["ok"]),
            ("library code includes what only TEST_DEPS names", {"high/h/h2.cpp": '#include "low/b/b.h"\n'}, 1,
             ["high/h/h2.cpp:1: h includes b (low/b) undeclared: add norvak::b to DEPS in high/h/CMakeLists.txt"]),
            ("reached only through a declared package",
             {"high/h/h2.cpp": '#include "low/b/b.h"\n', "high/h/CMakeLists.txt": "norvak_package(h DEPS norvak::a)\n"}, 1,
             ["h includes b (low/b) undeclared: add norvak::b to DEPS"]),
            ("a test's undeclared include", {"high/h/h_test.cpp": '#include "low/b/b.h"\n',
                                             "high/h/CMakeLists.txt": "norvak_package(h DEPS norvak::a)\n"}, 1,
             ["add norvak::b to TEST_DEPS in high/h/CMakeLists.txt"]),
            ("a header in a subfolder without a list belongs to the package above",
             {"high/h/detail/x.h": '#include "low/b/b.h"\n'}, 1, ["high/h/detail/x.h:1: h includes b"]),
            ("cycle", {"low/a/a.h": '#include "low/b/b.h"\n', "low/b/b.cpp": '#include "low/a/a.h"\n',
                       "low/b/CMakeLists.txt": "norvak_package(b DEPS norvak::a)\n"}, 1,
             ["package cycle a <-> b", "low/a/a.h:1: a -> b", "low/b/b.cpp:1: b -> a"]),
            ("a lower rank includes a higher one",
             {"low/b/b.cpp": '#include "high/h/h_local.h"\n', "low/b/CMakeLists.txt": "norvak_package(b DEPS norvak::h)\n"}, 1,
             ["low/b/b.cpp:1: b (low) includes h (high): layers point down"]),
            ("a test may include upwards", {"low/b/b_test.cpp": '#include "high/h/h_local.h"\n',
                                            "low/b/CMakeLists.txt": "norvak_package(b TEST_DEPS norvak::h)\n"}, 0, ["ok"]),
            ("a header generated from a package's .proto",
             {"low/b/CMakeLists.txt": "norvak_package(b PROTOS msg.proto)\n", "low/b/msg.proto": "",
              "high/h/h2.cpp": '#include "low/b/msg.pb.h"\n', "high/h/CMakeLists.txt": "norvak_package(h DEPS norvak::a)\n"}, 1,
             ["h includes b (low/b) undeclared"]),
            ("a program's package used by another program",
             {"common/cmd/one/x/CMakeLists.txt": "norvak_package(x)\n", "common/cmd/one/x/x.h": "",
              "common/cmd/two/y/CMakeLists.txt": "norvak_package(y DEPS norvak::x)\n",
              "common/cmd/two/y/y.cpp": '#include "common/cmd/one/x/x.h"\n',
              "layers": RANKS + "programs:\n  common/cmd/*\n"}, 1,
             ["common/cmd/two/y/y.cpp:1: y (common/cmd/two) includes x of common/cmd/one: move common/cmd/one/x into common/pkg"]),
            ("a package outside the table", {"other/CMakeLists.txt": "norvak_package(o)\n"}, 1,
             ["other: package has no rank"]),
            ("a top folder the map does not name", {"other/notes.txt": "x\n"}, 1,
             ["other: no line in ", "add one saying what it holds"]),
            # A build folder is known by its cache; a package folder whose name starts alike is checked.
            ("a package in a folder named like a build folder",
             {"low/builder/CMakeLists.txt": "norvak_package(builder)\n", "low/builder/x.cpp": '#include "high/h/h_local.h"\n'}, 1,
             ["builder includes h (high/h) undeclared"]),
            ("a build folder inside the tree", {"build-x/CMakeCache.txt": "", "build-x/gen/CMakeLists.txt": "norvak_package(g)\n"},
             0, ["ok"]),
            ("a file at the size limit", {"high/h/long.cpp": "x;\n" * 1000}, 0, ["ok"]),
            ("a file over it", {"high/h/long.cpp": "x;\n" * 1001}, 1,
             ["high/h/long.cpp: 1001 lines, over 1000: split it along its own sections"]),
        ]
        for name, files, code, wants in cases:
            with self.subTest(name):
                rc, out = self.check(files)
                self.assertEqual(rc, code, out)
                for want in wants:
                    self.assertIn(want, out)


class CompileTimesTest(unittest.TestCase):
    def build(self, root, entries, commands):
        """A build folder whose log holds entries [(output, seconds)] and whose compile
        commands are {output: argv}."""
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, ".ninja_log"), "w", encoding="utf-8") as f:
            f.write("# ninja log v5\n")
            t = 0
            for output, seconds in entries:
                f.write(f"{t}\t{t + int(seconds * 1000)}\t0\t{output}\tfeed\n")
                t += 10
        with open(os.path.join(root, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump([{"directory": root, "arguments": argv, "file": f"/src/{out}.cpp"}
                       for out, argv in commands.items()], f)

    def check(self, entries, commands, *flags):
        with tempfile.TemporaryDirectory() as root:
            self.build(root, entries, commands)
            return run([os.path.join(HERE, "compile_times"), root, "--busy", "100000", *flags])

    def compiler(self, out, cpu_seconds):
        """A stand-in compiler that works the processor for cpu_seconds and writes -o."""
        code = (f"import sys,time; e=time.process_time()+{cpu_seconds}\n"
                "while time.process_time()<e: pass\nopen(sys.argv[sys.argv.index('-o')+1],'w').close()")
        return [sys.executable, "-c", code, "-o", out]

    def test_budget(self):
        cases = [
            ("under the goal", [("a.o", 2.0)], {}, (), 0, ["1 objects, 0 over 30"]),
            ("over the goal is reported", [("a.o", 31.0)], {}, (), 0, ["a.o: 31.0 s in the build, over the 30 s goal"]),
            ("the latest run of an output counts", [("a.o", 45.0), ("a.o", 3.0)], {}, (), 0, ["0 over 30"]),
            ("links are not translation units", [("prog", 90.0)], {}, (), 0, ["0 objects"]),
            ("an object of a source since removed", [("gone.o", 90.0), ("a.o", 2.0)],
             {"a.o": self.compiler("a.o", 0.0)}, (), 0, ["1 objects, 0 over 30"]),
            ("over the limit in the build and alone", [("a.o", 0.9)], {"a.o": self.compiler("a.o", 0.6)},
             ("--report", "0.1", "--fail", "0.3"), 1, ["processor time alone: over the 0.3 s limit", "1 translation unit(s)"]),
            ("over the limit in the build only: a loaded machine", [("a.o", 0.9)], {"a.o": self.compiler("a.o", 0.0)},
             ("--report", "0.1", "--fail", "0.3"), 0, ["(a loaded machine)"]),
            ("a compile that fails alone", [("a.o", 0.9)], {"a.o": [sys.executable, "-c", "import sys; sys.exit(3)", "-o", "a.o"]},
             ("--report", "0.1", "--fail", "0.3"), 1, ["compiling it alone failed"]),
        ]
        for name, entries, commands, flags, code, wants in cases:
            with self.subTest(name):
                rc, out = self.check(entries, commands, *flags)
                self.assertEqual(rc, code, out)
                for want in wants:
                    self.assertIn(want, out)

    def test_busy_machine_is_not_judged(self):
        with tempfile.TemporaryDirectory() as root:
            self.build(root, [("a.o", 0.9)], {"a.o": self.compiler("a.o", 0.6)})
            rc, out = run([os.path.join(HERE, "compile_times"), root, "--report", "0.1", "--fail", "0.3", "--busy", "-1"])
        self.assertEqual(rc, 0, out)
        self.assertIn("not judged", out)


class TmpLeftoversTest(unittest.TestCase):
    # A source tree that makes two kinds of temporary names, and a temporary folder that other
    # programs use too.
    SOURCES = {
        "a/a_test.cpp": 'char t[] = "/tmp/norvak-widget-XXXXXX";\n',
        "b/b_fuzz.cpp": 'auto d = std::string("gizmo-fuzz-") + std::to_string(::getpid());\n',
        "c/c.cpp": 'char t[] = "/tmp/certs-XXXXXX";  // one common word: maybe not ours\n',
        "d/d.cpp": 'base = "/tmp/norvak-" + std::to_string(geteuid());\n',
    }

    def test_only_new_entries_of_ours_fail(self):
        cases = [
            ("nothing new", [], 0, []),
            ("a folder of a template", ["norvak-widget-Ab12Cd"], 1, ["norvak-widget-Ab12Cd", "a/a_test.cpp"]),
            ("a name with the process id", ["gizmo-fuzz-4242"], 1, ["gizmo-fuzz-4242", "b/b_fuzz.cpp"]),
            ("the engine's upload copy", ["api_load.tar12345"], 1, ["api_load.tar12345"]),
            ("other programs' files", ["systemd-private-x", "certs-Zz9", "tmp.Ab12Cd"], 0, []),
            ("the shared engine lock", ["norvak-enginetest.lock"], 0, []),
            ("the pipe folder's default place", ["norvak-0"], 1, ["norvak-0", "d/d.cpp"]),
            ("a diagnostics bundle's folder", ["B39033AD-325B-4152-A61A-3A1F0D73E34F"], 1, ["medicor/command.cpp"]),
            ("a lower-case id is another program's", ["b39033ad-325b-4152-a61a-3a1f0d73e34f"], 0, []),
        ]
        for name, made, code, wants in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src, tmp = os.path.join(root, "src"), os.path.join(root, "tmp")
                write(src, self.SOURCES)
                os.makedirs(os.path.join(tmp, "norvak-widget-old"))   # there before the run
                snap = os.path.join(root, "before.txt")
                argv = [os.path.join(HERE, "tmp_leftovers"), "--root", src, "--dir", tmp]
                rc, out = run(argv[:1] + ["snapshot", snap] + argv[1:])
                self.assertEqual(rc, 0, out)
                for entry in made:
                    os.makedirs(os.path.join(tmp, entry, "inside"))
                rc, out = run(argv[:1] + ["check", snap] + argv[1:])
                self.assertEqual(rc, code, out)
                self.assertNotIn("norvak-widget-old", out)
                for want in wants:
                    self.assertIn(want, out)


class DiskWatchTest(unittest.TestCase):
    def test_the_sampler_keeps_the_lowest_and_the_report_says_when_it_was_low(self):
        with tempfile.TemporaryDirectory() as root:
            state = os.path.join(root, "disk.json")
            sampler = subprocess.Popen([sys.executable, os.path.join(HERE, "disk_watch"), "sample", state, root, root])
            try:
                for _ in range(100):
                    if os.path.exists(state):
                        break
                    subprocess.run(["sleep", "0.05"])
            finally:
                sampler.terminate()
                sampler.wait()
            rc, out = run([os.path.join(HERE, "disk_watch"), "report", state])
            self.assertEqual(rc, 0, out)
            self.assertIn(root + ": ", out)   # one line per file system, each path named once
            self.assertNotIn("low: writes", out)
            with open(state, "w", encoding="utf-8") as f:
                json.dump({"1": {"paths": ["/x"], "start": 5 << 30, "low": 1 << 20, "at": "12:00:01"}}, f)
            rc, out = run([os.path.join(HERE, "disk_watch"), "report", state])
            self.assertIn("/x: 5,120 MiB free at the start, 1 MiB at the lowest (12:00:01) (low", out)
            self.assertNotIn("memory_watch", out)
            with open(state, "w", encoding="utf-8") as f:
                json.dump({"memory": {"start": 8 << 30, "low": 100 << 20, "at": "12:00:02",
                                      "stalled_start": 1_000_000, "stalled": 91_500_000}}, f)
            rc, out = run([os.path.join(HERE, "disk_watch"), "report", state])
            self.assertIn("memory_watch: 8,192 MiB available at the start, 100 MiB at the lowest (12:00:02), "
                          "every task stalled on memory for 90.5 s of the run (low", out)
            rc, out = run([os.path.join(HERE, "disk_watch"), "report", os.path.join(root, "none.json")])
            self.assertEqual(rc, 0, out)
            self.assertIn("no readings", out)

    def test_a_low_disk_is_reported_with_what_held_it(self):
        # A test program that runs now, and a file deleted while a process holds it open.
        with tempfile.TemporaryDirectory() as root:
            held = os.path.join(root, "held")
            with open(held, "wb") as f:
                f.write(b"x" * (65 << 20))
            holder = subprocess.Popen([sys.executable, "-c", "import sys, time; f = open(sys.argv[1]); time.sleep(60)",
                                       held, "--gtest_filter=Disk.IsHeld"])
            try:
                for _ in range(200):
                    if any(os.path.exists(f"/proc/{holder.pid}/fd/{n}") and
                           os.readlink(f"/proc/{holder.pid}/fd/{n}") == held for n in os.listdir(f"/proc/{holder.pid}/fd")):
                        break
                    subprocess.run(["sleep", "0.05"])
                os.unlink(held)
                loader = importlib.machinery.SourceFileLoader("disk_watch", os.path.join(HERE, "disk_watch"))
                module = types.ModuleType(loader.name)
                loader.exec_module(module)
                detail = module.what_holds_the_disk("12:00:03", 2 << 30)
            finally:
                holder.kill()
                holder.wait()
            self.assertIn("Disk.IsHeld", detail["tests"])
            self.assertGreaterEqual(detail["deleted_open"], 65 << 20)
            self.assertTrue(any(held in f for f in detail["deleted_open_files"]), detail)
            state = os.path.join(root, "state.json")
            with open(state, "w", encoding="utf-8") as f:
                json.dump({"1": {"paths": ["/x"], "start": 20 << 30, "low": 1 << 20, "at": "12:00:04",
                                 "details": [detail]}}, f)
            rc, out = run([os.path.join(HERE, "disk_watch"), "report", state])
            self.assertEqual(rc, 0, out)
            # Every test program of the machine is named, the run's own beside this one.
            self.assertRegex(out, r"at 12:00:03, 2,048 MiB free; running: (.*, )?Disk\.IsHeld(,|\n)")
            self.assertIn("deleted but still open: ", out)
            self.assertIn(held + " (deleted)", out)


class FailedTailsTest(unittest.TestCase):
    # ctest's own record of three tests: one passed, one skipped (a pass with a reason), and a
    # fuzz run that failed, whose telling line is among plain ones.
    LOG = """\
1/3 Testing: A.Passes
"A.Passes" start time: Jan 03 05:58 UTC
Output:
----------------------------------------------------------
[  PASSED  ] 1 test.
<end of output>
Test time =   0.07 sec
----------------------------------------------------------
Test Passed.
"A.Passes" end time: Jan 03 05:58 UTC
----------------------------------------------------------

2/3 Testing: B.Skips
"B.Skips" start time: Jan 03 05:58 UTC
Output:
----------------------------------------------------------
[  SKIPPED ] 1 test, listed below:
<end of output>
Test time =   0.01 sec
----------------------------------------------------------
Test Pass Reason:
Regular expression "SKIPPED" matched
"B.Skips" end time: Jan 03 05:58 UTC

3/3 Testing: fuzz_x_mutate
"fuzz_x_mutate" start time: Jan 03 06:53 UTC
Output:
----------------------------------------------------------
fuzz: replayed 3 inputs
fuzz: mutating for 3 s (FUZZ_SEED=1)
fuzz: writing .current: No space left on device
<end of output>
Test time =   0.50 sec
----------------------------------------------------------
Test Failed.
"fuzz_x_mutate" end time: Jan 03 06:53 UTC
----------------------------------------------------------

4/4 Testing: P.ProductAborts
"P.ProductAborts" start time: Jan 03 11:13 UTC
Output:
----------------------------------------------------------
tests/product_fixture.cpp:319: Failure
Failed
tests/product_fixture.cpp:265: Failure
Expected equality of these values:
  corehost_->ExitCode()
    Which is: 134
corehost's log ends:
corehost: basic_parser.ipp:72: void skip(bool): Assertion `! got_some()' failed.
signal: aborted
<end of output>
Test time =  74.12 sec
----------------------------------------------------------
Test Failed.
"P.ProductAborts" end time: Jan 03 11:14 UTC
"""

    def test_only_failed_tests_with_their_telling_lines(self):
        with tempfile.TemporaryDirectory() as root:
            rc, out = run([os.path.join(HERE, "failed_tails"), root])
            self.assertEqual(rc, 0, out)
            self.assertIn("no ", out)
            os.makedirs(os.path.join(root, "Testing", "Temporary"))
            with open(os.path.join(root, "Testing", "Temporary", "LastTest.log"), "w", encoding="utf-8") as f:
                f.write(self.LOG)
            rc, out = run([os.path.join(HERE, "failed_tails"), root])
            self.assertEqual(rc, 0, out)
            self.assertEqual(out.splitlines(), [
                "failed_tails: fuzz_x_mutate (started Jan 03 06:53 UTC): Test Failed.",
                "  | fuzz: writing .current: No space left on device",
                "failed_tails: P.ProductAborts (started Jan 03 11:13 UTC): Test Failed.",
                "  | corehost: basic_parser.ipp:72: void skip(bool): Assertion `! got_some()' failed.",
                "  | tests/product_fixture.cpp:319: Failure",
                "  | tests/product_fixture.cpp:265: Failure",
                "  | Expected equality of these values:",
            ])


if __name__ == "__main__":
    unittest.main()
