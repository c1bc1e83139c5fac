#!/usr/bin/env python3
"""A round trip between the program and the benchmark's server, for a
kernel without netem: a TCP relay on loopback that holds each direction's
bytes for half the round trip before it passes them on (a byte read at t is
written at t + rtt/2, so a request and its reply take one round trip more
than on loopback, and a new connection's handshakes theirs). It does not
model loss or slow start.

With --rate it is also the line: the bytes towards the program, of all its
connections together, go at most at that rate, evenly (no burst), as one
link of that speed carries them.

  relay.py --listen PORT --to PORT --rtt-ms 100 [--rate 60m]

Prints "ready" on standard output once it listens; runs until killed.
"""
import argparse
import asyncio
import socket
import sys
import time

CHUNK = 64 * 1024


def rate_of(text):
    """'60m' -> 60e6 bytes a second (as nginx's limit_rate reads it: m = 1024 * 1024)."""
    units = {"k": 1024, "m": 1024 * 1024, "g": 1024 ** 3}
    text = text.strip().lower()
    return float(text[:-1]) * units[text[-1]] if text[-1] in units else float(text)


class Line:
    """The shared rate of one direction: each chunk goes once the line has
    carried those before it."""

    def __init__(self, rate):
        self.rate = rate
        self.free = 0.0

    async def carry(self, n):
        if not self.rate:
            return
        now = time.monotonic()
        start = max(now, self.free)
        self.free = start + n / self.rate
        if start > now:
            await asyncio.sleep(start - now)


async def pipe(reader, writer, delay, line):
    """Bytes from reader to writer, each held `delay` seconds after it came."""
    queue = asyncio.Queue()

    async def read():
        try:
            while True:
                data = await reader.read(CHUNK)
                queue.put_nowait((time.monotonic(), data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((time.monotonic(), b""))

    async def write():
        try:
            while True:
                at, data = await queue.get()
                wait = at + delay - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    await writer.drain()
                    return
                await line.carry(len(data))
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    reading = asyncio.ensure_future(read())
    await write()
    reading.cancel()


async def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--rtt-ms", type=float, required=True)
    ap.add_argument("--rate", default="", help="bytes a second towards the client, all connections together")
    a = ap.parse_args()
    delay = a.rtt_ms / 2000.0
    down = Line(rate_of(a.rate) if a.rate else 0)
    up = Line(0)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", a.to)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pipe(client_reader, server_writer, delay, up),
                             pipe(server_reader, client_writer, delay, down))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", a.listen, reuse_address=True)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
