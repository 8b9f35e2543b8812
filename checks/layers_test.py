#!/usr/bin/env python3
"""The layer check, run over small trees made for each case and over a copy
of the real helper with one arrow turned back: it must fail on every include
its table does not allow, however the include is written, and pass the ones
it allows."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "layers.py")
HELPER = os.path.join(os.path.dirname(HERE), "audio-helper")

spec = importlib.util.spec_from_file_location("layers", CHECK)
layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layers)

# (file inside audio-helper, include line, expected to fail)
CASES = [
    # Arrows the wrong way: up a layer, sideways where the table has no arrow,
    # and the two cycles the folders once had.
    ("audio/device-watch/w.cpp", '#include "audio-helper/sources/microphone/microphone_capture.h"', True),
    ("sources/mute/m.cpp", '#include "audio-helper/commands/sessions/shell.h"', True),
    ("sources/microphone/m.h", '#include "audio-helper/sources/mute/mute_monitor.h"', True),
    ("sources/microphone/m.cpp", '#include "audio-helper/sources/system-audio/tap_stack.h"', True),
    ("commands/browser-tabs/b.cpp", '#include "audio-helper/commands/sessions/shell.h"', True),
    ("output/sink.cpp", '#include "audio-helper/audio/pipeline/track_writer.h"', True),
    ("cli/c.cpp", '#include "audio-helper/commands/capture/capture_options.h"', True),
    ("platform/hal.cpp", '#include "audio-helper/output/fd_writer.h"', True),
    ("platform/dispatch/queue.cpp", '#include "audio-helper/platform/hal.h"', True),
    ("audio/devices/d_test.cpp", '#include "audio-helper/sources/microphone/m.h"', True),
    # Every way of writing an include is read.
    ("output/sink.cpp", "#include <audio-helper/audio/pipeline/track_writer.h>", True),
    ("output/sink.cpp", '  #  include "audio/pipeline/track_writer.h"', True),
    ("output/sink.cpp", '#include "../audio/pipeline/track_writer.h"', True),
    ("platform/hal.cpp", '#include "sim/sim_hal.h"', True),
    ("platform/dispatch/queue.cpp", '#include "../linux/linux_host_info.h"', True),
    # The platform seam: logic reaches the implementations only in tests and
    # benchmarks; the program and the tools install them.
    ("commands/sessions/probe.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("commands/sessions/probe.h", '#include "audio-helper/platform/linux/proc_process_table.h"', True),
    ("commands/sessions/shell_fuzz.cpp", '#include "audio-helper/platform/linux/x.h"', True),
    ("sources/microphone/microphone_test_support.h", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("output/test_pipe.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("main.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("platform/sim/sim_hal.cpp", '#include "audio-helper/platform/linux/no_core_audio_hal.h"', True),
    ("platform/linux/soxr.cpp", '#include "audio-helper/platform/sim/fake_audio_converter.h"', True),
    ("commands/sessions/probes_test.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', False),
    ("commands/sessions/probes_test.cpp", '#include "audio-helper/platform/linux/linux_host_info.h"', False),
    ("platform/linux/pulse/pulse_hal_bench.cpp", '#include "audio-helper/platform/linux/pulse/testing/s.h"', False),
    ("main.cpp", '#include "audio-helper/platform/linux/no_core_audio_hal.h"', False),
    ("tools/sim/sim_main.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', False),
    ("tools/pipeline_bench.cpp", '#include "audio-helper/platform/linux/soxr_converter.h"', False),
    # Allowed: down the table, directly or through another folder, and the
    # one sideways arrow the table names.
    ("commands/capture/c.cpp", '#include "audio-helper/platform/dispatch/dispatch.h"', False),
    ("commands/capture/c.cpp", '#include "audio-helper/audio/devices/audio_devices.h"', False),
    ("commands/sessions/s.cpp", '#include "audio-helper/commands/browser-tabs/browser_tab_reader.h"', False),
    ("sources/microphone/m.cpp", '#include "audio-helper/audio/device-watch/device_watch.h"', False),
    ("main.cpp", '#include "audio-helper/app/helper_commands.h"', False),
    ("commands/sessions/probe.cpp", '#include "audio-helper/platform/simulation_clock.h"', False),
    ("commands/sessions/probe.cpp", "#include <vector>", False),
    ("commands/sessions/probe.cpp", '#include "shell.h"', False),
    ("commands/sessions/probe.cpp", '// #include "audio-helper/platform/sim/sim_hal.h" is for tests', False),
    ("commands/sessions/notes.txt", '#include "audio-helper/platform/sim/sim_hal.h"', False),
]


def run_check(files, helper=None):
    with tempfile.TemporaryDirectory() as root:
        target = os.path.join(root, "audio-helper")
        if helper:
            shutil.copytree(helper, target,
                            ignore=shutil.ignore_patterns("*.json", "*.wav", "testdata"))
        for path, text in files.items():
            full = os.path.join(target, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "a", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, target], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def test_each_include(self):
        for path, include, should_fail in CASES:
            with self.subTest(path=path, include=include):
                result = run_check({path: f"// a source\n{include}\nint x;\n"})
                self.assertEqual(result.returncode, 1 if should_fail else 0, result.stdout)
                if should_fail:
                    self.assertIn(f"audio-helper/{path}:2:", result.stdout)

    def test_the_tree_passes_and_a_back_arrow_in_it_fails(self):
        self.assertEqual(run_check({}, HELPER).stdout, "")
        back = '#include "audio-helper/sources/microphone/microphone_capture.h"\n'
        result = run_check({"audio/device-watch/device_watch.cpp": back}, HELPER)
        self.assertEqual(result.returncode, 1)
        self.assertIn("audio-helper/audio/device-watch/device_watch.cpp:", result.stdout)
        self.assertIn("audio/device-watch does not build on sources/microphone", result.stdout)

    def test_a_library_that_links_against_the_table_fails(self):
        cmake = "audio/device-watch/CMakeLists.txt"
        result = run_check({cmake: "ostrel_folder(ah_watch_more DEPS ah_microphone)\n"}, HELPER)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout,
                         f"audio-helper/{cmake}: ah_watch_more links ah_microphone, but "
                         "audio/device-watch does not build on sources/microphone "
                         "(checks/layers.py)\n")

    def test_reports_every_offender_and_ignores_the_rest(self):
        result = run_check({
            "cli/a.cpp": '#include "audio-helper/platform/sim/a.h"\n',
            "cli/b.cpp": '#include "audio-helper/platform/hal.h"\n',
            "output/c.h": '#include <vector>\n#include "audio-helper/cli/c.h"\n',
        })
        self.assertEqual(result.returncode, 1)
        self.assertEqual([line.split(":")[0] for line in result.stdout.splitlines()],
                         ["audio-helper/cli/a.cpp", "audio-helper/output/c.h"])

    def test_a_folder_the_table_does_not_know_fails(self):
        result = run_check({"commands/record/record.cpp": "#include <vector>\n"})
        self.assertEqual(result.returncode, 1)
        self.assertIn("audio-helper/commands/record/: a folder with sources", result.stdout)

    def test_the_table_has_no_cycle_and_names_only_its_folders(self):
        self.assertEqual(layers.check_table(layers.BUILDS_ON), [])
        cycle = {"a": ["b"], "b": ["c"], "c": ["a"]}
        self.assertEqual(layers.check_table(cycle), ["layer table: cycle a -> b -> c -> a"])
        self.assertEqual(layers.check_table({"a": ["b"]}),
                         ["layer table: a builds on b, which the table does not list"])

    def test_a_missing_folder_is_a_usage_error_not_a_pass(self):
        result = subprocess.run([sys.executable, CHECK, "/nonexistent/audio-helper"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
