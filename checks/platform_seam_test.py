#!/usr/bin/env python3
"""The platform seam check, run over small trees made for each case: it must
fail on every way of reaching an implementation from logic code and pass the
includes that are allowed."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "platform_seam.py")

# (file inside audio-helper, include line, expected to fail)
CASES = [
    ("sessions/probe.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("sessions/probe.h", '#include "audio-helper/platform/linux/proc_process_table.h"', True),
    ("output/sink.cpp", "#include <audio-helper/platform/sim/sim_hal.h>", True),
    ("output/sink.cpp", '  #  include "platform/linux/soxr_converter.h"', True),
    ("output/sink.cpp", '#include "../platform/sim/sim_hal.h"', True),
    ("platform/hal.cpp", '#include "sim/sim_hal.h"', True),
    ("platform/dispatch/queue.cpp", '#include "../linux/linux_host_info.h"', True),
    ("platform/dispatch/dispatch_bench.cpp", '#include "audio-helper/platform/sim/x.h"', True),
    ("main.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("sessions/shell_fuzz.cpp", '#include "audio-helper/platform/linux/x.h"', True),
    ("main.cpp", '#include "audio-helper/platform/linux/no_core_audio_hal.h"', False),
    ("sessions/probes_test.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', False),
    ("sessions/probes_test.cpp", '#include "audio-helper/platform/linux/linux_host_info.h"', False),
    ("microphone/microphone_test_support.h", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("output/test_pipe.h", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("system-audio/test_system_audio.h", '#include "audio-helper/platform/linux/x.h"', True),
    ("output/pipe_test.h", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("output/test_pipe.cpp", '#include "audio-helper/platform/sim/sim_hal.h"', True),
    ("microphone/test_support.cpp", '#include "audio-helper/platform/linux/x.h"', True),
    ("platform/sim/sim_hal.cpp", '#include "audio-helper/platform/linux/no_core_audio_hal.h"', False),
    ("platform/linux/soxr.cpp", '#include "audio-helper/platform/sim/fake_audio_converter.h"', False),
    ("tools/pipeline_bench.cpp", '#include "audio-helper/platform/linux/soxr_converter.h"', False),
    ("sessions/probe.cpp", '#include "audio-helper/platform/hal.h"', False),
    ("sessions/probe.cpp", '#include "audio-helper/platform/simulation_clock.h"', False),
    ("sessions/probe.cpp", '// #include "audio-helper/platform/sim/sim_hal.h" is for tests', False),
    ("sessions/notes.txt", '#include "audio-helper/platform/sim/sim_hal.h"', False),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        helper = os.path.join(root, "audio-helper")
        for path, text in files.items():
            full = os.path.join(helper, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, helper], capture_output=True, text=True)


class PlatformSeamCheck(unittest.TestCase):
    def test_each_include(self):
        for path, include, should_fail in CASES:
            with self.subTest(path=path, include=include):
                result = run_check({path: f"// a source\n{include}\nint x;\n"})
                self.assertEqual(result.returncode, 1 if should_fail else 0, result.stdout)
                if should_fail:
                    self.assertIn(f"audio-helper/{path}:2:", result.stdout)

    def test_reports_every_offender_and_ignores_the_rest(self):
        result = run_check({
            "cli/a.cpp": '#include "audio-helper/platform/sim/a.h"\n',
            "cli/b.cpp": '#include "audio-helper/platform/hal.h"\n',
            "output/c.h": '#include <vector>\n#include "audio-helper/platform/linux/c.h"\n',
        })
        self.assertEqual(result.returncode, 1)
        self.assertEqual([line.split(":")[0] for line in result.stdout.splitlines()],
                         ["audio-helper/cli/a.cpp", "audio-helper/output/c.h"])

    def test_a_missing_folder_is_a_usage_error_not_a_pass(self):
        result = subprocess.run([sys.executable, CHECK, "/nonexistent/audio-helper"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
