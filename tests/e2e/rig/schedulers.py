"""The account's at queue and crontab, on folders that only the commands of one test see.

Both are the account's, and every instance of the program guards them: a job that a test adds, another test's
instance with a call open meanwhile takes out as the work of its own model, and tells of it. Where the account may
make a mount namespace, a test that changes them runs its commands in one with folders of its own in their place;
elsewhere they run on the account's own."""

import grp
import pwd
import subprocess

from .waiting import TIMEOUT

ATJOBS = "/var/spool/cron/atjobs"
CRONTABS = "/var/spool/cron/crontabs"


class Schedulers:
    def __init__(self):
        self._holder = None
        daemon, crontab = pwd.getpwnam("daemon"), grp.getgrnam("crontab")
        # The modes and owners the queue's programs expect of their folders, and the sequence file `at` numbers by.
        script = (
            f"set -e; mount -t tmpfs -o mode=1770,uid={daemon.pw_uid},gid={daemon.pw_gid} none {ATJOBS}; "
            f"touch {ATJOBS}/.SEQ; chown {daemon.pw_uid}:{daemon.pw_gid} {ATJOBS}/.SEQ; "
            f"mount -t tmpfs -o mode=1730,gid={crontab.gr_gid} none {CRONTABS}; echo ready; exec sleep {10 * TIMEOUT}"
        )
        try:
            holder = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            )  # fmt: skip
        except OSError:
            return
        if holder.stdout.readline() == "ready\n":
            self._holder = holder
        else:
            holder.wait()

    @property
    def private(self):
        return self._holder is not None

    def command(self, argv):
        """`argv` as it runs where this test's schedulers are, in the directory it is started in (entering another
        mount namespace would otherwise take it to the root)."""
        argv = [str(word) for word in argv]
        return ["nsenter", f"--target={self._holder.pid}", "--mount", "--wd=.", "--", *argv] if self._holder else argv

    def run(self, *argv, **options):
        return subprocess.run(self.command(argv), capture_output=True, text=True, timeout=TIMEOUT, **options)

    def close(self):
        if self._holder:
            self._holder.kill()
            self._holder.wait()
