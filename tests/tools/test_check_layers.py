#!/usr/bin/env python3
"""The folder-stack check against small trees: it passes a tree that keeps the
declared order and names each kind of breach of it."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'check-layers')

STACK = '''
qx_subsystem(base LINK_PUBLIC Threads::Threads)
qx_subsystem(middle USES_PUBLIC base)
# A comment naming qx_subsystem(nothing USES_PUBLIC top) is no declaration.
qx_subsystem(top USES_PRIVATE middle)
'''

GOOD = {
    'base/clock.h': '#pragma once\n#include <cstdint>\n',
    'middle/ring.h': '#include "base/clock.h"\n',
    'top/player.h': '#include "top/player_parts.h"\n',
    'top/player.cpp': '#include "middle/ring.h"\n#include "base/clock.h"\n',
    'tests/top/player_test.cpp': '#include "top/player.h"\n#include "middle/support/ring_values.h"\n',
    'tests/middle/support/ring_values.h': '#include "base/clock.h"\n',
    'bench/top_player.cpp': '#include "middle/ring.h"\n#include "tools/render.h"\n',
    'tools/render.h': '#include "top/player.h"\n#include "tools/render.h"\n',
}


def run(files, stack=STACK):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, 'CMakeLists.txt'), 'w') as f:
            f.write(stack)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckLayers(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        self.assertEqual(run(GOOD), (0, ''))

    def test_each_breach_is_named_with_its_line(self):
        cases = [
            ('an upward include', 'base/clock.cpp', 'int x;\n#include "middle/ring.h"\n',
             'base/clock.cpp:2: includes "middle/ring.h": "base" does not use "middle"'),
            ('a header passing on a private use', 'top/player.h', '#include "middle/ring.h"\n',
             'top/player.h:1: includes "middle/ring.h": a header may include only what its folder passes on PUBLIC'),
            ('a test above its library', 'tests/middle/ring_test.cpp', '#include "top/player.h"\n',
             'tests/middle/ring_test.cpp:1: includes "top/player.h": "middle" does not use "top"'),
            ('a benchmark above its library', 'bench/base_clock.cpp', '#include "middle/ring.h"\n',
             'bench/base_clock.cpp:1: includes "middle/ring.h": "base" does not use "middle"'),
            ('a tools header reaching above', 'tests/middle/render_test.cpp', '#include "tools/render.h"\n',
             'tests/middle/render_test.cpp:1: includes "tools/render.h" -> "top/player.h": "middle" does not use "top"'),
            ('a fuzz target above its library', 'tests/fuzz/middle_ring_fuzz.cpp', '#include "top/player.h"\n',
             'tests/fuzz/middle_ring_fuzz.cpp:1: includes "top/player.h": "middle" does not use "top"'),
        ]
        for name, path, text, line in cases:
            with self.subTest(name):
                code, out = run({**GOOD, path: text})
                self.assertEqual(code, 1)
                self.assertIn(line + '\n', out)

    def test_a_private_use_is_not_passed_further_up(self):
        stack = STACK + 'qx_subsystem(app USES_PUBLIC top)\n'
        code, out = run({**GOOD, 'app/main.cpp': '#include "middle/ring.h"\n'}, stack)
        self.assertEqual(code, 1)
        self.assertIn('app/main.cpp:1: includes "middle/ring.h": "app" does not use "middle"', out)

    def test_a_loop_in_the_declarations_fails(self):
        stack = STACK.replace('qx_subsystem(base LINK_PUBLIC', 'qx_subsystem(base USES_PRIVATE top LINK_PUBLIC')
        code, out = run(GOOD, stack)
        self.assertEqual(code, 1)
        self.assertIn('the folders use each other in a loop: base -> top -> middle -> base', out)

    def test_a_folder_used_but_not_declared_fails(self):
        code, out = run(GOOD, STACK + 'qx_subsystem(app USES_PUBLIC web)\n')
        self.assertEqual(code, 1)
        self.assertIn('"web" is used but declares no qx_subsystem', out)

    def test_the_real_tree_keeps_its_order(self):
        result = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ''))


if __name__ == '__main__':
    unittest.main()
