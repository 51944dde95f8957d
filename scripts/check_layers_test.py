#!/usr/bin/env python3
"""Tests of check-layers.py on small trees made for each case."""

import importlib.util
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_layers", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py"))
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

LOW = "vision/visualtracking/common"
HIGH = "vision/visualtracking/matching"


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)


def base_tree():
    return {
        f"{LOW}/CMakeLists.txt": "",
        f"{LOW}/low.h": "#pragma once\n",
        f"{HIGH}/CMakeLists.txt": "",
        f"{HIGH}/high.h": '#pragma once\n#include "vision/visualtracking/common/low.h"\n',
        "tools/modelbuilder/CMakeLists.txt": "",
        "tools/modelbuilder/trainer.h": '#pragma once\n#include "vision/visualtracking/matching/high.h"\n',
        "vision/visualtracking/testsupport/CMakeLists.txt": "",
        "vision/visualtracking/testsupport/scenes.h": '#include "tools/modelbuilder/trainer.h"\n',
    }


class CheckLayers(unittest.TestCase):
    def run_check(self, extra):
        with tempfile.TemporaryDirectory() as root:
            files = base_tree()
            files.update(extra)
            make_tree(root, files)
            return check_layers.check(root)

    def test_cases(self):
        cases = [
            # (what, extra files, expected problem text or None)
            ("downward includes pass", {}, None),
            ("an upward include fails with file and line",
             {f"{LOW}/low.cpp": '#include "vision/visualtracking/common/low.h"\n\n'
                                '#include "vision/visualtracking/matching/high.h"\n'},
             f"{LOW}/low.cpp:3: {LOW} includes vision/visualtracking/matching/high.h"),
            ("a library including tools/ fails",
             {f"{HIGH}/high.cpp": '#include "tools/modelbuilder/trainer.h"\n'},
             f"{HIGH}/high.cpp:1: includes tools/modelbuilder/trainer.h from tools/"),
            ("a library including test support fails",
             {f"{HIGH}/high.cpp": '#include "vision/visualtracking/testsupport/scenes.h"\n'},
             f"{HIGH}/high.cpp:1: includes test support"),
            ("tests may include from above",
             {f"{LOW}/low_test.cpp": '#include "vision/visualtracking/matching/high.h"\n'
                                     '#include "vision/visualtracking/testsupport/scenes.h"\n'},
             None),
            ("benchmarks may include from anywhere",
             {"vision/bench/CMakeLists.txt": "", "vision/bench/b.cpp": '#include "tools/modelbuilder/trainer.h"\n'},
             None),
            ("a library folder missing from the order fails",
             {"vision/visualtracking/newthing/CMakeLists.txt": ""},
             "vision/visualtracking/newthing/CMakeLists.txt:1: library folder is not in the library order"),
            ("system and generated headers are ignored",
             {f"{LOW}/low.cpp": '#include "vector"\n#include "generated/records_types.h"\n'},
             None),
        ]
        for what, extra, expected in cases:
            with self.subTest(what):
                problems = self.run_check(extra)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_documented_tables_follow_the_order(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, base_tree())
            order = check_layers.LIBRARY_ORDER
            comment = "".join(f"#   {folder}   what\n" for folder in order)
            table = "".join(f"| `{folder}` | what |\n" for folder in order)
            make_tree(root, {"CMakeLists.txt": comment, "README.md": table})
            self.assertEqual(check_layers.check(root), [])
            swapped = order[:]
            swapped[0], swapped[1] = swapped[1], swapped[0]
            make_tree(root, {"README.md": "".join(f"| `{folder}` | what |\n" for folder in swapped)})
            problems = check_layers.check(root)
            self.assertEqual(len(problems), 1, problems)
            self.assertIn("README.md:1: its table of libraries", problems[0])

    def test_the_tree_itself_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        self.assertEqual(check_layers.check(os.path.abspath(root)), [])


if __name__ == "__main__":
    unittest.main()
