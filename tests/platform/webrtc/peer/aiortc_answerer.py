#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) that answers our offer over 127.0.0.1.

Reads one offer as a JSON string line on stdin, prints "ANSWER <json string>" on stdout.
Every text message on a channel the offerer opened is answered with "echo:" + the message,
and the channel gets "hello from aiortc" once it is open. Exits 0 once the offerer has closed
the connection, 1 on timeout.
"""
import asyncio
import json
import sys

import aioice.ice

# Host candidates on loopback only; no STUN or TURN server is configured.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

TIMEOUT = 60


def log(*args):
    print("[aiortc answerer]", *args, file=sys.stderr, flush=True)


async def main():
    offer = json.loads(sys.stdin.readline())
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    finished = asyncio.get_running_loop().create_future()

    @pc.on("datachannel")
    def on_channel(channel):
        log("channel", channel.label)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                channel.send("echo:" + message)

        @channel.on("close")
        def on_close():
            if not finished.done():
                finished.set_result(0)

        channel.send("hello from aiortc")

    @pc.on("connectionstatechange")
    def on_state():
        log("connection", pc.connectionState)
        if pc.connectionState in ("closed", "failed") and not finished.done():
            finished.set_result(0 if pc.connectionState == "closed" else 1)

    await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    print("ANSWER " + json.dumps(pc.localDescription.sdp), flush=True)
    try:
        code = await asyncio.wait_for(finished, TIMEOUT)
    except asyncio.TimeoutError:
        log("timeout")
        code = 1
    await pc.close()
    return code


sys.exit(asyncio.run(main()))
