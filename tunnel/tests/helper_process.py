"""Drives a `tunnel` process over its standard input and output, one JSON line at a time."""

import json
import queue
import subprocess
import threading
import time


class Helper:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode())
        self.lines.put(None)

    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw((json.dumps(obj) + "\n").encode())

    def reply(self, timeout=15):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "helper closed its output"
        assert line.endswith("\n"), f"reply not ended by a newline: {line!r}"
        return json.loads(line)

    def request(self, obj, timeout=15):
        self.send(obj)
        return self.reply(timeout)

    def close_input(self, timeout=10):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=timeout)
        return rc

    def stderr(self):
        return self.proc.stderr.read().decode() if self.proc.poll() is not None else ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start
