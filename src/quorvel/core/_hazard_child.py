"""The child interpreter of the symbolic certification of quorvel.core.hazard.

The child is a fresh interpreter started on this module (``python -c`` with a
fixed line that imports it), never a copy of the caller's program: the
caller's ``__main__`` is not imported again, so a script without an
``if __name__ == "__main__":`` guard does not run twice, and a program read
from standard input certifies like any other.

The parent writes one request to the child's standard input, the literal
``(module, qualname, text, T_max, sys_path)``: the body to run (by default
``quorvel.core.hazard._box_child``), its two arguments and the parent's
import path. The body gets a queue whose ``put`` sends each message back
over the child's standard output, framed by its length (8 bytes, little
endian) and written as a Python literal; the parent reads the messages with
``ast.literal_eval``, so nothing the child sends is ever executed. Anything
else the child writes to its standard output goes to the null device.
"""
import ast
import importlib
import os
import select
import subprocess
import sys

# The child's whole program: read the request, take the parent's import path,
# run this module's main on it.
_BOOT = ("import ast, sys; request = ast.literal_eval(sys.stdin.buffer.read().decode('utf-8')); "
         "sys.path[:] = request[4]; import quorvel.core._hazard_child as child; child.main(request)")


class _Pipe:
    """The queue of the child's side: ``put`` sends one message to the parent."""

    def __init__(self, out):
        self._out = out

    def put(self, message):
        data = repr(message).encode("utf-8")
        self._out.write(len(data).to_bytes(8, "little") + data)
        self._out.flush()


def main(request):
    """Run the requested body in this (child) interpreter.

    Parameters
    ----------
    request : tuple
        (module, qualname, text, T_max, sys_path) as the parent sent it.
    """
    module, qualname, text, T_max, _ = request
    # Messages go out on a private copy of the standard output; prints of
    # the body or of the libraries it loads land in the null device.
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    body = importlib.import_module(module)
    for part in qualname.split("."):
        body = getattr(body, part)
    body(text, T_max, _Pipe(out))


class Child:
    """The parent's handle on one certification child.

    Parameters
    ----------
    body : callable
        The child's body, found in the child by its module and qualified name.
    text : str
        The expression as typed.
    T_max : float
        End of the domain.
    """

    def __init__(self, body, text, T_max):
        import multiprocessing.spawn

        request = (body.__module__, body.__qualname__, text, float(T_max), list(sys.path))
        self._proc = subprocess.Popen([multiprocessing.spawn.get_executable(), "-c", _BOOT],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      close_fds=True)
        self._buffer = b""
        self._open = True
        try:
            self._proc.stdin.write(repr(request).encode("utf-8"))
            self._proc.stdin.close()
        except OSError:
            pass  # the child died at once: it answers nothing

    def alive(self):
        """Whether the child still runs."""
        return self._proc.poll() is None

    def get(self, timeout):
        """The next message within `timeout` seconds (0: only one already sent), else None."""
        while True:
            message = self._take()
            if message is not None or not self._open:
                return message
            ready, _, _ = select.select([self._proc.stdout], [], [], max(timeout, 0.0))
            if not ready:
                return None
            chunk = os.read(self._proc.stdout.fileno(), 1 << 16)
            if not chunk:
                self._open = False
            self._buffer += chunk
            timeout = 0.0

    def _take(self):
        if len(self._buffer) < 8:
            return None
        size = int.from_bytes(self._buffer[:8], "little")
        if len(self._buffer) < 8 + size:
            return None
        data, self._buffer = self._buffer[8:8 + size], self._buffer[8 + size:]
        try:
            return ast.literal_eval(data.decode("utf-8"))
        except (ValueError, SyntaxError, UnicodeDecodeError, MemoryError, RecursionError):
            return ("UNREADABLE", "")

    def join(self, timeout):
        """Wait up to `timeout` seconds for the child to end."""
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    def stop(self):
        """End the child if it still runs (terminate, then kill) and reap it."""
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self._proc.kill()
        self._proc.wait()
        self._proc.stdout.close()

    @property
    def pid(self):
        """The child's process id."""
        return self._proc.pid
