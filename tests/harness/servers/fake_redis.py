"""A stand-in for a Redis server that answers with replies of the test's choosing.

It takes one connection at a time and answers each command it receives with
the next reply of --script (a JSON list: each entry the reply's exact text, or
null to close the connection instead of answering). Once the script is used
up it answers nothing more. Each command is appended to --commands as a JSON
list of its arguments, with the number of the connection it came over.
"""

import argparse
import json
import socket


def read_command(stream):
    """One command as a list of texts, or None when the client has gone."""
    line = stream.readline()
    if not line.startswith(b"*"):
        return None
    args = []
    for _ in range(int(line[1:])):
        size = int(stream.readline()[1:])
        args.append(stream.read(size + 2)[:-2].decode(errors="replace"))
    return args


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--commands", required=True)
    options = parser.parse_args()
    replies = json.loads(open(options.script).read())

    listener = socket.create_server(("127.0.0.1", options.port))
    connection_number = 0
    while True:
        connection, _ = listener.accept()
        connection_number += 1
        with connection, connection.makefile("rb") as stream:
            while (command := read_command(stream)) is not None:
                with open(options.commands, "a") as record:
                    record.write(json.dumps({"args": command,
                                             "connection": connection_number}) + "\n")
                if not replies:
                    continue
                reply = replies.pop(0)
                if reply is None:
                    break
                connection.sendall(reply.encode())


if __name__ == "__main__":
    main()
