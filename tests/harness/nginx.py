"""nginx inside the sandbox: the fixed frame of its settings around a case's or a benchmark's
own servers, and the server entry that starts it."""

from __future__ import annotations

from pathlib import Path

from .sandbox import Server

FRAME = """\
# {purpose}
# One process, so it also runs as the namespace's root without switching users.
# Relative paths are under the run directory (nginx -p).
daemon off;
master_process off;
worker_processes 1;
pid {pid};
error_log logs/nginx-error.log warn;
events {{ worker_connections {connections}; }}
http {{
{access_log}
  client_body_temp_path nginx-body;
  proxy_temp_path nginx-proxy;
  fastcgi_temp_path nginx-fastcgi;
  uwsgi_temp_path nginx-uwsgi;
  scgi_temp_path nginx-scgi;
{http}}}
"""


def config(purpose: str, http: str, *, connections: int = 64, pid: str = "nginx.pid",
           access_log: str = "  access_log off;") -> str:
    """A whole nginx.conf: the fixed frame around `http` (the http block's own settings and
    servers), for at most `connections` connections at a time. `access_log` is the http block's
    logging (its lines, indented); `pid` the pid file, apart for a second nginx in one run."""
    return FRAME.format(purpose=purpose, http=http, connections=connections, pid=pid,
                        access_log=access_log)


def server(conf: Path, port: int, name: str = "nginx") -> Server:
    """The sandbox's server entry that runs nginx with `conf`, ready once `port` listens; its
    start-up errors go to logs/<name>-error.log."""
    return Server(name, ["nginx", "-p", "{run}/", "-e", f"{{logs}}/{name}-error.log",
                         "-c", str(conf)], port)
