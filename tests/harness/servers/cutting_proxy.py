"""A TCP proxy in front of a server that closes each connection after a number of bytes from
the server drawn anew for each connection, as a flaky link would.

  cutting_proxy.py --port P --upstream U --least N --most M --seed S --cuts FILE

Each connection is relayed both ways until the server has sent between N and M bytes (drawn
at random, with the seed); then both sides are closed, the bytes beyond the cut not passed on.
A line is appended to FILE for each connection cut.
"""

import argparse
import random
import selectors
import socket
import threading


def relay(client: socket.socket, upstream_port: int, budget: int, cuts: str) -> None:
    try:
        server = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    selector = selectors.DefaultSelector()
    selector.register(client, selectors.EVENT_READ, server)
    selector.register(server, selectors.EVENT_READ, client)
    cut = False
    try:
        while not cut:
            for key, _ in selector.select():
                source, sink = key.fileobj, key.data
                data = source.recv(65536)
                if not data:
                    return
                if source is server:
                    if len(data) >= budget:
                        sink.sendall(data[:budget])
                        cut = True
                        break
                    budget -= len(data)
                sink.sendall(data)
    except OSError:
        return
    finally:
        selector.close()
        for side in (client, server):
            side.close()
        if cut:
            with open(cuts, "a") as log:
                log.write("cut\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--least", type=int, required=True)
    parser.add_argument("--most", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cuts", required=True)
    options = parser.parse_args()
    rng = random.Random(options.seed)
    listener = socket.create_server(("127.0.0.1", options.port))
    while True:
        client, _ = listener.accept()
        budget = rng.randint(options.least, options.most)
        threading.Thread(target=relay, args=(client, options.upstream, budget, options.cuts),
                         daemon=True).start()


if __name__ == "__main__":
    main()
