"""Runs inside the fresh namespaces: binds the test files, makes the emulated link when
the plan has one (link.py), starts the servers, runs the programs one after another (each
after its setup commands, taking the plan's steps during its run as its output asks for
them), stops the servers and the link and writes what happened as JSON.

Usage: ns_inner.py PLAN.json   (the plan is written by sandbox.py)

Only the standard library is used, and nothing here assumes a test framework,
so a kept run directory can be replayed by hand with the same command line.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import link as emulated_link

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
POLL_INTERVAL = 0.02
STOP_GRACE = 5.0


class SandboxError(Exception):
    pass


def run_tool(argv, what):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30, env={"PATH": SYSTEM_PATH})
    if done.returncode != 0:
        raise SandboxError(f"{what} failed ({' '.join(argv)}): {done.stderr.strip()}")


def bind(source, target):
    if not os.path.lexists(target):
        raise SandboxError(f"cannot bind over {target}: it does not exist on this machine")
    run_tool(["mount", "--rbind", source, target], f"binding {source} over {target}")


def port_open(port, address="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex((address, port)) == 0


def signal_group(proc, signal_number):
    """Sends a signal to a process started in its own session and whatever it started, if any
    of them is left."""
    try:
        os.killpg(proc.pid, signal_number)
    except ProcessLookupError:
        pass


def end_group(proc):
    """Ends a process started in its own session, and whatever it started."""
    if proc.poll() is None:
        signal_group(proc, signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            pass
    signal_group(proc, signal.SIGKILL)
    proc.wait()


class RunningServer:
    def __init__(self, plan, logs, link=None):
        self.name = plan["name"]
        self.port = plan["port"]
        self.log = logs / f"{self.name}.log"
        argv = plan["argv"]
        self.address = "127.0.0.1"
        if plan.get("far"):
            if link is None:
                raise SandboxError(f"server {self.name} is far, but the run has no link")
            # Polled across the link, as the programs will reach it.
            argv = ["nsenter", f"--net={link.netns}", "--", *argv]
            self.address = emulated_link.FAR_ADDRESS
        # Appended to, so a server started again during the run keeps its first output.
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                argv, cwd=plan.get("cwd"), stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                env={**os.environ, **plan.get("env", {})})
        self.ready_timeout = plan["ready_timeout"]

    def wait_ready(self):
        deadline = time.monotonic() + self.ready_timeout
        while not port_open(self.port, self.address):
            if self.proc.poll() is not None:
                raise SandboxError(f"server {self.name} exited with status "
                                   f"{self.proc.returncode} before it listened on port "
                                   f"{self.port}; see {self.log}")
            if time.monotonic() > deadline:
                raise SandboxError(f"server {self.name} did not listen on port {self.port} "
                                   f"within {self.ready_timeout}s; see {self.log}")
            time.sleep(POLL_INTERVAL)

    def stop(self):
        """Ends the server; tells whether it was still running and how it ended."""
        running = self.proc.poll() is None
        end_group(self.proc)
        return {"running_at_stop": running, "status": self.proc.returncode}


def run_command(argv, timeout, env):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **env})
    return {"argv": argv, "status": done.returncode,
            "stdout": done.stdout, "stderr": done.stderr}


class DuringActions:
    """The steps a plan takes while a program runs, one after another (see sandbox.Action)."""

    def __init__(self, plan, program, servers, logs, outcomes, link=None):
        self.pending = list(program.get("during", []))
        self.link = link
        self.plan = plan
        self.servers = servers
        self.logs = logs
        self.outcomes = outcomes

    def take_due(self, output, started, proc):
        """Takes the next step if the program's output has come far enough; tells whether it did."""
        if not self.pending:
            return False
        step = self.pending[0]
        if step["when"] is not None and len(re.findall(step["when"], output)) < step["count"]:
            return False
        self.pending.pop(0)
        outcome = {"when": step["when"], "begun": time.monotonic() - started}
        if step["argv"]:
            outcome.update(run_command(step["argv"], self.plan["command_timeout"],
                                       self.plan["command_env"]))
            if outcome["status"] != 0:
                raise SandboxError(f"command {step['argv']} during the run failed: "
                                   f"{outcome['stderr'].strip()}")
        elif step.get("program_action") == "kill":
            outcome.update(kill_program(proc))
        else:
            outcome.update(self.server_step(step["server"], step["server_action"]))
        outcome["ended"] = time.monotonic() - started
        self.outcomes.append(outcome)
        return True

    def server_step(self, name, action):
        index = next((i for i, s in enumerate(self.servers) if s.name == name), None)
        if index is None:
            raise SandboxError(f"no server {name} to {action}")
        if action == "stop":
            return {"server": name, "action": action, **self.servers[index].stop()}
        if self.servers[index].proc.poll() is None:
            raise SandboxError(f"server {name} is still running; it cannot be started again")
        server_plan = next(p for p in self.plan["servers"] if p["name"] == name)
        self.servers[index] = RunningServer(server_plan, self.logs, self.link)
        self.servers[index].wait_ready()
        return {"server": name, "action": action}


def kill_program(proc):
    """SIGKILL to the program and whatever it started: it ends at once, with no time to tidy up."""
    signal_group(proc, signal.SIGKILL)
    try:
        proc.wait(timeout=STOP_GRACE)
    except subprocess.TimeoutExpired:
        raise SandboxError(f"the program did not end within {STOP_GRACE}s of SIGKILL") from None
    return {"program_action": "kill", "status": proc.returncode}


def run_program(program, run_dir, during):
    stdout_path = run_dir / program["stdout"]
    stop_when = re.compile(program["stop_when"]) if program.get("stop_when") else None
    with open(stdout_path, "wb") as out, open(run_dir / program["stderr"], "wb") as err:
        started = time.monotonic()
        proc = subprocess.Popen(program["argv"], cwd=program["cwd"], env=program["env"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True)
        deadline = started + program["timeout"]
        timed_out = stopped = False
        try:
            while proc.poll() is None:
                output = stdout_path.read_text(errors="replace")
                if during.take_due(output, started, proc):
                    continue
                if stop_when and not during.pending and stop_when.search(output):
                    stopped = True
                    break
                if time.monotonic() > deadline:
                    timed_out = True
                    break
                try:
                    proc.wait(timeout=POLL_INTERVAL)
                except subprocess.TimeoutExpired:
                    pass
        except BaseException:
            end_group(proc)
            raise
        elapsed = time.monotonic() - started
        if stopped or timed_out:
            end_group(proc)
        else:
            # The program is done; end anything it left behind in its session.
            signal_group(proc, signal.SIGKILL)
    return {"status": proc.returncode, "timed_out": timed_out, "stopped": stopped,
            "elapsed": elapsed}


def main():
    plan_path = Path(sys.argv[1])
    plan = json.loads(plan_path.read_text())
    run_dir = plan_path.parent
    logs = run_dir / "logs"
    logs.mkdir(exist_ok=True)
    result = {"error": None, "programs": [], "after": [], "servers": {}}
    servers = []
    link = None
    try:
        run_tool(["ip", "link", "set", "lo", "up"], "bringing loopback up")
        for source, target in plan["binds"]:
            bind(source, target)
        if plan.get("link") is not None:
            link = emulated_link.Link(run_dir / "link")
            link.start(plan["link"])
        for server_plan in plan["servers"]:
            servers.append(RunningServer(server_plan, logs, link))
        for server in servers:
            server.wait_ready()
        for program in plan["programs"]:
            ran = {"setup": [], "during": []}
            result["programs"].append(ran)
            for argv in program["setup"]:
                outcome = run_command(argv, plan["command_timeout"], plan["command_env"])
                ran["setup"].append(outcome)
                if outcome["status"] != 0:
                    raise SandboxError(f"setup command {argv} failed: {outcome['stderr'].strip()}")
            ran.update(run_program(program, run_dir,
                                   DuringActions(plan, program, servers, logs, ran["during"],
                                                 link)))
        for argv in plan["after"]:
            result["after"].append(run_command(argv, plan["command_timeout"],
                                               plan["command_env"]))
    except (SandboxError, emulated_link.LinkError, OSError, subprocess.SubprocessError) as e:
        result["error"] = str(e)
    finally:
        for server in servers:
            result["servers"][server.name] = server.stop()
        if link is not None:
            link.stop()
        (run_dir / "result.json").write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
