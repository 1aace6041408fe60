#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for our peer connection, over 127.0.0.1.

usage: aiortc_peer.py answer|offer

answer: reads one offer (a JSON string line) on stdin, prints "ANSWER <json string>".
offer:  opens a channel "quillmere-v1", prints "OFFER <json string>", then reads one answer
        (a JSON string line) on stdin.
Every channel says "hello from aiortc" once open and answers each text message with "echo:"
and the message. Exits 0 once the other side has closed the channel, 1 on timeout or
failure.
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
    print("[aiortc peer]", *args, file=sys.stderr, flush=True)


def serve(channel, finished):
    @channel.on("close")
    def on_close():
        # Our SHUTDOWN ends the association, and aiortc closes its channels then.
        if not finished.done():
            finished.set_result(0)

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            channel.send("echo:" + message)

    def greet():
        channel.send("hello from aiortc")

    if channel.readyState == "open":
        greet()
    else:
        channel.on("open", greet)


async def read_line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def main(mode):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    finished = asyncio.get_running_loop().create_future()

    @pc.on("connectionstatechange")
    def on_state():
        log("connection", pc.connectionState)
        if pc.connectionState in ("closed", "failed") and not finished.done():
            finished.set_result(0 if pc.connectionState == "closed" else 1)

    @pc.on("datachannel")
    def on_channel(channel):
        log("channel", channel.label)
        serve(channel, finished)

    if mode == "answer":
        offer = json.loads(await read_line())
        await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        print("ANSWER " + json.dumps(pc.localDescription.sdp), flush=True)
    else:
        channel = pc.createDataChannel("quillmere-v1")
        serve(channel, finished)
        await pc.setLocalDescription(await pc.createOffer())
        print("OFFER " + json.dumps(pc.localDescription.sdp), flush=True)
        answer = json.loads(await read_line())
        await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

    try:
        code = await asyncio.wait_for(finished, TIMEOUT)
    except asyncio.TimeoutError:
        log("timeout")
        code = 1
    await pc.close()
    return code


sys.exit(asyncio.run(main(sys.argv[1])))
