"""The nat-lab (scripts/nat-lab) as the lab tests drive it: a fresh lab per case, its commands, and the
cases run in turn with their failures reported. Exit 77 (skipped) without root or the lab's packages."""
import os
import re
import shutil
import subprocess
import tempfile

CLIENT = "192.168.77.2"


class CaseFailure(Exception):
    pass


class Lab:
    def __init__(self, script, folder):
        self.script = script
        self.folder = folder
        self.transcript = []  # printed when the case fails
        self.closers = []

    def close(self):
        for closer in self.closers:
            closer()

    def run(self, *arguments, check=True):
        result = subprocess.run([self.script, *arguments], capture_output=True, text=True)
        if check and result.returncode != 0:
            raise CaseFailure("%s failed: %s%s" % (" ".join(arguments), result.stdout, result.stderr))
        return result.stdout

    def router(self, *command):
        return self.run("exec", self.folder, "router", *command)

    def client(self, *command, check=True):
        return self.run("exec", self.folder, "client", *command, check=check)

    def redirects(self):
        """The router's UDP redirections to the client, as (external port, internal port)."""
        rules = self.router("nft", "list", "chain", "inet", "nat", "prerouting_miniupnpd")
        return set((int(a), int(b)) for a, b in re.findall(r"dport (\d+) dnat ip to %s:(\d+)" % re.escape(CLIENT), rules))

    def upnp_list(self):
        """upnpc's listing of the router's mappings, as {external port: description}."""
        listing = self.client("upnpc", "-l", check=False)
        return {int(port): description
                for port, description in re.findall(r"UDP\s+(\d+)->%s:\d+\s+'([^']*)'" % re.escape(CLIENT), listing)}



def run_cases(script, cases, logs=("miniupnpd.log",)):
    """Each case (name, NAT kind, function of the lab) in a lab of its own; the exit status."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 77
    base = os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()
    failures = 0
    for name, kind, case in cases:
        folder = tempfile.mkdtemp(prefix="nat-lab.", dir=base)
        lab = Lab(script, folder)
        try:
            up = subprocess.run([script, "up", folder, kind], capture_output=True, text=True)
            if up.returncode == 77:
                print(up.stderr.strip())
                return 77
            if up.returncode != 0:
                raise CaseFailure("the lab did not come up: " + up.stderr)
            case(lab)
            print("ok: " + name)
        except CaseFailure as failure:
            failures += 1
            print("FAILED: %s: %s" % (name, failure))
            for line in lab.transcript:
                print("  " + line)
            for log in logs:
                path = os.path.join(folder, "logs", log)
                if os.path.exists(path):
                    with open(path) as f:
                        print("  %s:\n    %s" % (log, "    ".join(f.readlines()[-30:])))
        finally:
            lab.close()
            subprocess.run([script, "down", folder])
            shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0
