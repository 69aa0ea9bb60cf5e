"""Shared by the consumer tests that use the run-time settings: running a consumer with the
settings in its environment, scratch directories under the build tree, and skipping (exit 77,
which ctest counts as skipped, never as passed) when a consumer is missing."""
import os
import shutil
import subprocess
import sys
import tempfile

MODULE = os.environ["VESSA_MODULE"]
SKIPPED = 77
# Variables that only the consumer itself should see (a sanitizer build preloads its runtimes
# into the consumer; compilers and package tools run without them).
CONSUMER_ONLY = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIPPED)


def require(*tools, package):
    for tool in tools:
        if shutil.which(tool) is None:
            skip(f"{tool} not found (Debian package {package}; scripts/test-consumers.sh installs "
                 "it when it can)")


def kept(name):
    """A directory under the build tree (VESSA_SCRATCH) that lasts from run to run: what is
    installed or cached there is fetched only when missing."""
    root = os.environ.get("VESSA_SCRATCH") or os.path.join(tempfile.gettempdir(), "vessa-scratch")
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    return path


def scratch(name):
    """An empty directory under the build tree, emptied again by the next run (and kept until
    then for a look)."""
    path = kept(name)
    shutil.rmtree(path)
    os.makedirs(path)
    return path


def plain_env(**settings):
    env = {k: v for k, v in os.environ.items()
           if k not in CONSUMER_ONLY and not k.startswith("VESSA_MOCK_")}
    env.update(settings)
    return env


def consumer_env(**settings):
    """The environment as given (sanitizer preloads included) plus the settings, and no other
    VESSA_MOCK_ variable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VESSA_MOCK_")}
    env.update(settings)
    return env


def run(args, env, check=True, cwd=None, stdin=None, timeout=120):
    result = subprocess.run(args, capture_output=True, text=True, errors="replace", env=env,
                            cwd=cwd, input=stdin, timeout=timeout)
    if check:
        assert result.returncode == 0, (args, result.stdout, result.stderr)
    return result


def go_build(program, source):
    """Builds the Go program at source (a main.go) into program, with cgo, against the Go
    packages Debian installs under /usr/share/gocode; the build cache lasts from run to run."""
    run(["go", "build", "-o", program, source],
        plain_env(GOPATH="/usr/share/gocode", GO111MODULE="off", CGO_ENABLED="1",
                  GOCACHE=kept("go-cache")), timeout=300)


def lines(text):
    return [line.rstrip() for line in text.splitlines() if line.strip()]
