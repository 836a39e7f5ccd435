#!/usr/bin/python3
# A Cast page without a browser: connects to the console's Cast WebSocket and obeys commands
# read line by line from stdin, printing what the console sends as "RECV <text>" lines.
#   send <text>                      a text frame as given
#   alaw <seconds> <hz>              8 kHz A-law tone in 20 ms frames, at the real rate
#   pcm <seconds> <hz> <rate>        16-bit mono tone at `rate` in 20 ms frames, at the real rate
#   close                            closes the connection and ends
# Each command but close ends with a line "DONE <n>", n counting from 1.
# Usage: cast_page.py URL [CA_FILE]
import asyncio
import audioop
import math
import ssl
import sys

import websockets


def tone(seconds, hz, rate, start=0):
    n = int(seconds * rate)
    samples = bytearray()
    for i in range(start, start + n):
        v = int(12000 * math.sin(2 * math.pi * hz * i / rate))
        samples += v.to_bytes(2, "little", signed=True)
    return bytes(samples)


async def stream(ws, seconds, hz, rate, alaw):
    frame = rate // 50
    loop = asyncio.get_running_loop()
    start = loop.time()
    for k in range(int(seconds * 50)):
        pcm = tone(frame / rate, hz, rate, k * frame)
        await ws.send(audioop.lin2alaw(pcm, 2) if alaw else pcm)
        delay = start + (k + 1) * 0.02 - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)


async def main():
    url = sys.argv[1]
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=sys.argv[2] if len(sys.argv) > 2 else None)
        context.check_hostname = False
    async with websockets.connect(url, ssl=context, max_size=None) as ws:

        async def reader():
            try:
                async for message in ws:
                    print("RECV " + (message if isinstance(message, str) else "<binary>"), flush=True)
            except websockets.ConnectionClosed:
                pass
            print("CLOSED %s" % ws.close_code, flush=True)

        task = asyncio.create_task(reader())
        print("OPEN", flush=True)
        loop = asyncio.get_running_loop()
        done = 0
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            cmd, _, rest = line.rstrip("\n").partition(" ")
            try:
                if cmd == "send":
                    await ws.send(rest)
                elif cmd == "alaw":
                    s, hz = rest.split()
                    await stream(ws, float(s), float(hz), 8000, True)
                elif cmd == "pcm":
                    s, hz, rate = rest.split()
                    await stream(ws, float(s), float(hz), int(rate), False)
                elif cmd == "close":
                    break
            except websockets.ConnectionClosed:
                pass
            done += 1
            print("DONE %d" % done, flush=True)
        await ws.close()
        await task


asyncio.run(main())
