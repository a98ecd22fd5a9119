"""The signals that stop a run in the main thread, Ctrl-C (SIGINT), SIGTERM
and SIGHUP, as adcread takes them: the run ends after the reading under
way, its file whole and summed up."""
from __future__ import annotations

import os
import signal
import sys
import threading
import time
from typing import Callable, Optional


class StopSignals:
    """Ctrl-C (SIGINT), SIGTERM (systemctl stop, docker stop, a shutdown) and
    SIGHUP (the terminal went away), while a run goes on in the main thread:
    the first ends the run after the reading under way, its file whole and
    summed up, as adcread's does. Then, the handlers put back, send_again()
    sends SIGTERM or SIGHUP again, so that the process ends as it was asked
    to (143, 129), or the program's own handler runs; after Ctrl-C the run
    returns its readings. A second one during the run ends it at once (Ctrl-C
    as a KeyboardInterrupt). Ctrl-C is taken only where Python's own handler
    has it: a host that handles it itself keeps it."""

    SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")

    def __init__(self):
        self.heard: Optional[int] = None
        self.heard_name = ""
        self._before = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():  # only it may set handlers
            for name in self.SIGNALS:
                number = getattr(signal, name, None)
                if number is None or (name == "SIGINT" and signal.getsignal(number) is not signal.default_int_handler):
                    continue
                self._before[number] = signal.signal(number, self._heard)
        return self

    def __exit__(self, *exc):
        for number, handler in self._before.items():
            signal.signal(number, handler)
        self._before = {}
        return False

    def _heard(self, number, frame):
        ctrl_c = number == signal.SIGINT
        if self.heard is None:
            self.heard, self.heard_name = number, "Ctrl-C" if ctrl_c else signal.Signals(number).name
            again = "Ctrl-C again" if ctrl_c else "a second signal"
            print(f"\nmorvanteportio: {self.heard_name}: stopping after this reading ({again} stops at once)",
                  file=sys.stderr, flush=True)
        else:
            self.__exit__()
            if ctrl_c:
                raise KeyboardInterrupt
            os.kill(os.getpid(), number)

    def sleeping(self, sleep: Callable[[float], None]) -> Callable[[float], None]:
        """`sleep`, in steps short enough to hear a signal within 50 ms."""
        def steps(seconds: float) -> None:
            end = time.monotonic() + seconds
            while self.heard is None and (left := end - time.monotonic()) > 0:
                sleep(min(left, 0.05))
        return steps

    def send_again(self) -> None:
        if self.heard is not None and self.heard != signal.SIGINT:
            os.kill(os.getpid(), self.heard)
