"""The README's consumer examples, run as written: each example's sh block runs with bash in an
empty directory, with `module` set to the built module and `objects` to the example objects file
as the README's first block sets them,
and its output must hold the lines of the text block after it, in order (each line's trailing
blanks aside). An example whose consumer cannot be had is skipped with the reason.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import re
import shlex
import shutil
import subprocess
import unittest

from consumer_support import MODULE, consumer_env, run, scratch

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(SOURCE, "README.md")
OBJECTS = os.path.abspath(os.path.join(SOURCE, "examples", "objects", "objects.txt"))
SECTION = "## Your consumer against the token"
# What each example needs, by the start of its heading: commands, or a Python module.
NEEDS = {
    "pkcs11-tool": (["pkcs11-tool", "openssl"], "opensc, openssl"),
    "NSS": (["certutil", "modutil"], "libnss3-tools"),
    "Java": (["keytool"], "openjdk-17-jre-headless"),
    "PyKCS11": (["python3:PyKCS11"], "python3-pykcs11"),
    "pkcs11js": (["node", "npm", "make", "g++"], "nodejs"),
    "Go": (["go", "/usr/share/gocode/src/github.com/miekg/pkcs11/pkcs11.go"],
           "golang-go, golang-github-miekg-pkcs11-dev"),
}


def examples():
    """(heading, sh block, expected lines) for each example of the section, in order, and the
    section's own first sh block (the one that sets `module`)."""
    with open(README) as f:
        text = f.read()
    section = text[text.index(SECTION) + len(SECTION):]
    section = section[:section.index("\n## ")]
    blocks = re.findall(r"^```(sh|text)\n(.*?)^```$", section, re.S | re.M)
    headings = re.findall(r"^### (.*)$", section, re.M)
    setup = blocks[0]
    setup_lines = setup[1].splitlines()
    # The paths, then a move to an empty folder, which each example here gets of its own.
    assert setup[0] == "sh" and [line.split("=")[0] for line in setup_lines[:2]] == \
        ["module", "objects"] and len(setup_lines) == 3 and \
        setup_lines[2].startswith('cd "$(mktemp -d)"'), setup
    pairs = blocks[1:]
    assert len(pairs) == 2 * len(headings), (len(pairs), headings)
    found = []
    for heading, (kind, sh), (kind2, expected) in zip(headings, pairs[0::2], pairs[1::2]):
        assert (kind, kind2) == ("sh", "text"), heading
        found.append((heading, sh, expected.splitlines()))
    return found


def missing(heading):
    for start, (needs, package) in NEEDS.items():
        if heading.startswith(start):
            for need in needs:
                if need.startswith("python3:"):
                    probe = subprocess.run(["/usr/bin/python3", "-c", "import " + need[8:]],
                                           capture_output=True)
                    if probe.returncode != 0:
                        return f"{need[8:]} not importable (Debian package {package})"
                elif need.startswith("/"):
                    if not os.path.exists(need):
                        return f"{need} not found (Debian package {package})"
                elif shutil.which(need) is None:
                    return f"{need} not found (Debian package {package})"
            return None
    raise AssertionError(f"no requirements known for the example {heading!r}")


def in_order(got, wanted):
    """The first wanted line not found after the previous one, or None."""
    at = 0
    for line in wanted:
        while at < len(got) and got[at] != line.rstrip():
            at += 1
        if at == len(got):
            return line
        at += 1
    return None


class Readme(unittest.TestCase):
    def test_every_consumer_example_runs_as_written(self):
        found = examples()
        self.assertEqual([heading.split()[0] for heading, _, _ in found],
                         ["pkcs11-tool", "NSS", "Java", "PyKCS11", "pkcs11js", "Go"])
        for heading, sh, expected in found:
            with self.subTest(heading):
                reason = missing(heading)
                if reason is not None:
                    self.skipTest(reason)
                directory = scratch("readme-" + heading.split()[0].lower())
                setup = f"module={shlex.quote(MODULE)}\nobjects={shlex.quote(OBJECTS)}\n"
                result = run(["bash", "-c", setup + sh],
                             consumer_env(),
                             check=False, cwd=directory, timeout=300)
                output = result.stdout + result.stderr
                if heading.startswith("pkcs11js") and "npm" in result.stderr and \
                        not os.path.isdir(os.path.join(directory, "node_modules", "pkcs11js")):
                    self.skipTest("npm could not install pkcs11js (no registry access?)")
                got = [line.rstrip() for line in output.splitlines()]
                self.assertIsNone(in_order(got, expected), output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
