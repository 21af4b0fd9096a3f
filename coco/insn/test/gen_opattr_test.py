#!/usr/bin/env python3
"""Host test of the table generator: the project's map passes its checks,
and maps that break a rule or a table size are refused."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(HERE))
import gen_opattr  # noqa: E402

MAP = os.path.join(os.path.dirname(HERE), "opcode_map.txt")


def errors_for(text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
    try:
        return gen_opattr.check(gen_opattr.build(gen_opattr.parse(f.name)))
    finally:
        os.unlink(f.name)


class GeneratorChecks(unittest.TestCase):
    def setUp(self):
        self.text = open(MAP).read()

    def mutate(self, old, new):
        self.assertIn(old, self.text)
        return self.text.replace(old, new, 1)

    def test_project_map_passes(self):
        self.assertEqual(errors_for(self.text), [])

    def test_missing_entry_changes_a_count(self):
        errs = errors_for(self.mutate("f2 andn Gy,Ey (v1)\n", ""))
        self.assertTrue(any("opattr_0f38:" in e and "212" in e for e in errs), errs)

    def test_immediate_in_0f38_is_refused(self):
        errs = errors_for(self.mutate("f2 andn Gy,Ey (v1)", "f2 andn Gy,Ey,Ib (v1)"))
        self.assertTrue(any("0F 38 entry" in e for e in errs), errs)

    def test_map4_form_must_be_evex_only(self):
        errs = errors_for(self.mutate("00 add Eb,Gb (ev)", "00 add Eb,Gb (v)"))
        self.assertTrue(any("EVEX map entry" in e for e in errs), errs)

    def test_escape_outside_the_escape_bytes(self):
        errs = errors_for(self.mutate("0f3a]\n00 66 vpermq Vqq,Wqq,Ib (v1)", "0f3a]\n00 66 vpermq Vqq,Wqq,Ib (v1,esc=1)"))
        self.assertTrue(any("escape id" in e for e in errs), errs)

    def test_unknown_flag_is_an_error(self):
        with self.assertRaises(gen_opattr.MapError):
            errors_for(self.mutate("f4 hlt", "f4 hlt (x64)"))


if __name__ == "__main__":
    unittest.main()
