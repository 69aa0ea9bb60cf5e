"""pkcs11-tool (OpenSC) against an objects file's token block: -L shows the file's label, model,
serial and flags, and a login on a locked PIN stops with CKR_PIN_LOCKED while the protected path
logs in without a PIN. Without the block the listing is the token's own.

Run with the system's Python and the module's path in VESSA_MODULE."""
import os
import unittest

from consumer_support import MODULE, consumer_env, lines, require, run, scratch

require("pkcs11-tool", package="opensc")


def objects_file(name, text):
    path = os.path.join(scratch("token-pkcs11-tool-" + name), "objects.txt")
    with open(path, "w") as f:
        f.write(text)
    return path


def tool(*args, objects=None, check=True):
    settings = {"VESSA_MOCK_SLOTS": "fixed"}
    if objects is not None:
        settings["VESSA_MOCK_OBJECTS"] = objects
    return run(["pkcs11-tool", "--module", MODULE, *args], consumer_env(**settings), check=check)


def token_lines(out):
    """The first slot's token lines as {name: value}."""
    found = {}
    for line in lines(out):
        if line.startswith("Slot 1"):
            break
        if ":" in line and line.startswith("  "):
            name, value = line.split(":", 1)
            found[name.strip()] = value.strip()
    return found


class Pkcs11ToolToken(unittest.TestCase):
    def test_the_listing_shows_the_files_fields(self):
        path = objects_file("list", 'token-label = "CI token"\ntoken-model = "M-1"\n'
                            'token-serial = "0042"\ntoken-flags = CKF_USER_PIN_LOCKED '
                            "CKF_WRITE_PROTECTED CKF_PROTECTED_AUTHENTICATION_PATH "
                            "-CKF_LOGIN_REQUIRED\n")
        shown = token_lines(tool("-L", objects=path).stdout)
        self.assertEqual(shown["token label"], "CI token")
        self.assertEqual(shown["token manufacturer"], "TEST MANUFACTURER")
        self.assertEqual(shown["token model"], "M-1")
        self.assertEqual(shown["serial num"], "0042")
        self.assertEqual(shown["token flags"],
                         "PIN pad present, token initialized, PIN initialized, user PIN locked, "
                         "readonly, other flags=0x40")
        plain = token_lines(tool("-L").stdout)
        self.assertEqual(plain["token label"], "TEST LABEL")
        self.assertEqual(plain["token flags"],
                         "login required, token initialized, PIN initialized, other flags=0x40")

    def test_a_locked_pin_stops_the_login(self):
        path = objects_file("locked", "token-flags = CKF_USER_PIN_LOCKED\n")
        result = tool("--login", "--pin", "plum", "-O", objects=path, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("error: PKCS11 function C_Login failed: rv = CKR_PIN_LOCKED (0xa4)",
                      lines(result.stderr))
        # The SO's PIN is not locked.
        tool("--login", "--login-type", "so", "--so-pin", "plum", "-O", objects=path)

    def test_a_final_try_that_fails_locks_the_pin(self):
        path = objects_file("final", 'token-user-pin = "1234"\n'
                            "token-flags = CKF_USER_PIN_FINAL_TRY\n")
        listed = token_lines(tool("-L", objects=path).stdout)["token flags"]
        self.assertIn("final user PIN try", listed)
        result = tool("--login", "--pin", "plum", "-O", objects=path, check=False)
        self.assertIn("error: PKCS11 function C_Login failed: rv = CKR_PIN_INCORRECT (0xa0)",
                      lines(result.stderr))
        # A fresh process starts from the file's flags again, and the file's PIN logs in.
        tool("--login", "--pin", "1234", "-O", objects=path)

    def test_the_protected_path_logs_in_on_the_pad(self):
        path = objects_file("pad", "token-flags = CKF_PROTECTED_AUTHENTICATION_PATH\n")
        # With a PIN pad pkcs11-tool logs in without asking for a PIN.
        out = tool("--login", "-O", objects=path).stdout
        self.assertIn("Private Key Object; RSA", out)


if __name__ == "__main__":
    unittest.main()
